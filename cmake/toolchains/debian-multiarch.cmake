# Shared part of the Debian cross toolchain files: TARVIK_TARGET_TRIPLE names
# the target (also the multiarch directory), TARVIK_QEMU its user-mode
# emulator.
set(CMAKE_C_COMPILER ${TARVIK_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${TARVIK_TARGET_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${TARVIK_TARGET_TRIPLE})

# Target libraries and CMake packages are found in /usr/lib/<triple>, headers
# in /usr/include (shared by all architectures); pkg-config answers for the
# target only.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${TARVIK_TARGET_TRIPLE}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# ctest and test discovery run target programs through the emulator. They
# run on the target's own multiarch runtime (loader, libc, libstdc++, libusb
# from the :arm64 / :armhf packages), as on a board: -L / rather than the
# cross toolchain's directory, whose older loader the host's library cache
# would pair with the multiarch libc (threads then hang or crash).
set(CMAKE_CROSSCOMPILING_EMULATOR ${TARVIK_QEMU} -L /)
