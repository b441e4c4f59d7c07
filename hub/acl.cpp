// The TFTP access list: one IPv4 address or CIDR prefix per line, '#' starts a comment.
// Without the file only loopback addresses may use the service.
#include "hub/hub.h"
#include "hub/internal.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

} // namespace

int hubNet_isInAccessControlList(const char *address) {
    uint32_t host;
    if (!address || !parse_address(address, &host)) return 0;
    const char *path = hub_setting("HUB_ACL", "/etc/hub/tftp.acl");
    FILE *list = fopen(path, "re");
    if (!list) {
        if (errno != ENOENT) log_log(3, __func__, __LINE__, "cannot read %s: %m", path);
        return (host >> 24) == 127;
    }
    char line[256];
    int number = 0;
    bool allowed = false;
    while (!allowed && fgets(line, sizeof line, list)) {
        ++number;
        size_t length = strlen(line);
        if (length == sizeof line - 1 && line[length - 1] != '\n') {
            // A line too long for any address: skip the rest of it as well.
            int c;
            while ((c = getc(list)) != EOF && c != '\n') {
            }
            log_log(3, __func__, __LINE__, "%s:%d: line too long, skipped", path, number);
            continue;
        }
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
    fclose(list);
    return allowed;
}
