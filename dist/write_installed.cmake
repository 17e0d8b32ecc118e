# Run by `cmake --install`: writes the pkg-config file and the systemd unit
# with the prefix of this installation. TARVIK_DIRS holds NAME=dir pairs; a
# relative dir is below the prefix. In the pkg-config file such a dir is
# written as ${prefix}/dir.
set(prefix "${CMAKE_INSTALL_PREFIX}")
foreach(pair IN LISTS TARVIK_DIRS)
  string(FIND "${pair}" "=" at)
  string(SUBSTRING "${pair}" 0 ${at} name)
  math(EXPR at "${at} + 1")
  string(SUBSTRING "${pair}" ${at} -1 dir)
  if(IS_ABSOLUTE "${dir}")
    set(PC_${name} "${dir}")
    set(FULL_${name} "${dir}")
  else()
    set(PC_${name} "\${prefix}/${dir}")
    set(FULL_${name} "${prefix}/${dir}")
  endif()
endforeach()
configure_file("${TARVIK_SOURCE_DIR}/tarvik.pc.in" "${TARVIK_OUTPUT_DIR}/tarvik.pc" @ONLY)
configure_file("${TARVIK_SOURCE_DIR}/systemd/tarvik-adsb.service.in"
  "${TARVIK_OUTPUT_DIR}/tarvik-adsb.service" @ONLY)
