// The TFTP access list: one IPv4 address or CIDR prefix per line, '#' starts a comment.
// Without the file only loopback addresses may use the service.
#include "hub/hub.h"
#include "hub/internal.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#include "lib/io.h"
#include "lib/xfuncs.h"

namespace {

bool parse_address(const char *text, uint32_t *address) {
    in_addr parsed;
    if (inet_pton(AF_INET, text, &parsed) != 1) return false;
    *address = ntohl(parsed.s_addr);
    return true;
}

// "a.b.c.d" or "a.b.c.d/n" with n from 0 to 32; false for anything else.
bool parse_entry(char *text, uint32_t *network, uint32_t *mask) {
    int bits = 32;
    if (char *slash = strchr(text, '/')) {
        *slash = '\0';
        const char *digits = slash + 1;
        if (!*digits || strlen(digits) > 2 || strspn(digits, "0123456789") != strlen(digits))
            return false;
        bits = atoi(digits);
        if (bits > 32) return false;
    }
    if (!parse_address(text, network)) return false;
    *mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
    return true;
}

char *trim(char *text) {
    while (*text == ' ' || *text == '\t') ++text;
    size_t length = strlen(text);
    while (length && strchr(" \t\r\n", text[length - 1])) text[--length] = '\0';
    return text;
}

// The list's text, or the errno value of the open that failed.
struct ListText {
    char *text;
    size_t size;
    int error;
};

ListText read_list(const char *path) {
    ListText list = {nullptr, 0, 0};
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        list.error = errno;
        return list;
    }
    // A read that fails ends the text, as the end of the file does.
    for (size_t room = 0;;) {
        if (list.size == room) {
            room = room ? room * 2 : 1024;
            char *larger = static_cast<char *>(realloc(list.text, room));
            if (!larger) break;
            list.text = larger;
        }
        ssize_t n = safe_read(fd.get(), list.text + list.size, room - list.size);
        if (n <= 0) break;
        list.size += size_t(n);
    }
    return list;
}

// Read ahead by hubNet_loadAccessControlList; until then every check reads the file.
bool list_loaded;
ListText loaded_list;

} // namespace

int hubNet_loadAccessControlList() {
    free(loaded_list.text);
    loaded_list = read_list(hub_setting("HUB_ACL", "/etc/hub/tftp.acl"));
    list_loaded = true;
    return loaded_list.error;
}

int hubNet_isInAccessControlList(const char *address) {
    uint32_t host;
    if (!address || !parse_address(address, &host)) return 0;
    const char *path = hub_setting("HUB_ACL", "/etc/hub/tftp.acl");
    ListText list = list_loaded ? loaded_list : read_list(path);
    if (list.error) {
        if (list.error != ENOENT)
            log_log(3, __func__, __LINE__, "cannot read %s: %s", path, strerror(list.error));
        return (host >> 24) == 127;
    }
    char line[256];
    int number = 0;
    bool allowed = false;
    const char *at = list.text;
    const char *end = at + list.size;
    while (!allowed && at < end) {
        ++number;
        const char *newline = static_cast<const char *>(memchr(at, '\n', size_t(end - at)));
        size_t length = size_t((newline ? newline : end) - at);
        const char *text = at;
        at = newline ? newline + 1 : end;
        if (length >= sizeof line - 1) {
            log_log(3, __func__, __LINE__, "%s:%d: line too long, skipped", path, number);
            continue;
        }
        memcpy(line, text, length);
        line[length] = '\0';
        if (char *comment = strchr(line, '#')) *comment = '\0';
        char *entry = trim(line);
        if (!*entry) continue;
        uint32_t network, mask;
        if (!parse_entry(entry, &network, &mask)) {
            log_log(3, __func__, __LINE__, "%s:%d: not an address or prefix, skipped", path,
                    number);
            continue;
        }
        allowed = (host & mask) == (network & mask);
    }
    if (!list_loaded) free(list.text);
    return allowed;
}
