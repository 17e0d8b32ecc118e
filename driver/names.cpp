// Library-wide operations: version, init/exit and the name lookups.
#include "tarvik.h"

// Answers questions that need no device: the version numbers, success for init and exit, and texts
// for result codes and board ids. Both lookups are plain switches that return string literals, so
// the caller must not free the result, and their default branches mean that an unlisted value
// still gets a text instead of null.
void tarvik_lib_version(tarvik_lib_version_t *version)
{
    version->major = 1;
    version->minor = 0;
    version->revision = 11;
}

// Each device has its own USB context, so there is nothing global to set up.
int tarvik_init(void)
{
    return TARVIK_SUCCESS;
}

int tarvik_exit(void)
{
    return TARVIK_SUCCESS;
}

const char *tarvik_error_name(int code)
{
    // A code without a case here is reported with the same text as a meaningless number.
    switch (code) {
    case TARVIK_SUCCESS: return "TARVIK_SUCCESS";
    case TARVIK_TRUE: return "TARVIK_TRUE";
    case TARVIK_ERROR_INVALID_PARAM: return "TARVIK_ERROR_INVALID_PARAM";
    case TARVIK_ERROR_NOT_FOUND: return "TARVIK_ERROR_NOT_FOUND";
    case TARVIK_ERROR_BUSY: return "TARVIK_ERROR_BUSY";
    case TARVIK_ERROR_NO_MEM: return "TARVIK_ERROR_NO_MEM";
    case TARVIK_ERROR_LIBUSB: return "TARVIK_ERROR_LIBUSB";
    case TARVIK_ERROR_THREAD: return "TARVIK_ERROR_THREAD";
    case TARVIK_ERROR_STREAMING_THREAD_ERR: return "TARVIK_ERROR_STREAMING_THREAD_ERR";
    case TARVIK_ERROR_STREAMING_STOPPED: return "TARVIK_ERROR_STREAMING_STOPPED";
    case TARVIK_ERROR_OTHER: return "TARVIK_ERROR_OTHER";
    default: return "tarvik unknown error";
    }
}

const char *tarvik_board_id_name(uint8_t board_id)
{
    // 0 and 255 have their own texts; 7, for example, gives "Unknown Board ID".
    switch (board_id) {
    case 0: return "TARVIK";
    case 255: return "Invalid Board ID";
    default: return "Unknown Board ID";
    }
}
