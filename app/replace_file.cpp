#include "replace_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

bool replace_file(const char *path, const char *data, size_t n)
{
    // Formed at full length: a cut name could clobber an unrelated file and
    // then be renamed over the target.
    const size_t len = strlen(path);
    char *tmp = (char *)malloc(len + 5);
    if (!tmp) {
        fprintf(stderr, "Error writing %s: out of memory\n", path);
        return false;
    }
    memcpy(tmp, path, len);
    memcpy(tmp + len, ".tmp", 5);

    bool ok = false;
    FILE *f = fopen(tmp, "wb");
    if (!f) {
        fprintf(stderr, "Error opening %s due to %s\n", tmp, strerror(errno));
        goto out;
    }
    // Unbuffered: a full disk shows in the write, not silently in the close.
    setvbuf(f, nullptr, _IONBF, 0);
    if (fwrite(data, 1, n, f) != n) {
        fprintf(stderr, "Error writing %s due to %s\n", tmp, strerror(errno));
        fclose(f);
        remove(tmp);
        remove(path);
        goto out;
    }
    if (fclose(f) != 0) {
        remove(tmp);
        remove(path);
        goto out;
    }
    if (rename(tmp, path) != 0) {
        fprintf(stderr, "Error renaming %s to %s due to %s\n", tmp, path, strerror(errno));
        goto out;
    }
    ok = true;
out:
    free(tmp);
    return ok;
}
