/*
 * Reads settings from the environment, falling back when a value is unusable, and builds the
 * socket path of an entity from them.
 */
#include "hub/internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

const char *hub_setting(const char *name, const char *fallback) {
    const char *value = getenv(name);
    return value && *value ? value : fallback;
}

int hub_size_setting(const char *name, int fallback) {
    const char *text = getenv(name);
    if (!text || !*text) return fallback;
    char *end;
    errno = 0;
    long value = strtol(text, &end, 10);
    // Trailing text such as "64k" gives the fallback; the upper bound keeps the cast to int exact.
    if (errno || *end || value <= 0 || value > 0x40000000) return fallback;
    return static_cast<int>(value);
}

bool hub_socket_path(unsigned entity, char *path, size_t size) {
    int length = snprintf(path, size, "%s/%u", hub_setting("HUB_DIR", "/var/run/hub"), entity);
    return length > 0 && static_cast<size_t>(length) < size;
}
