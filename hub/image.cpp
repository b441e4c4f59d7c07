// Images and configuration files: the checks the flash writer makes and the atomic store.
// An image is a 256-byte tag ("QVIMAGE1", payload length and CRC-32, both big-endian)
// followed by the payload; a configuration file is XML text.
#include "hub/hub.h"
#include "hub/internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int TAG_SIZE = 256;
constexpr char TAG_MAGIC[] = "QVIMAGE1";

// CRC-32 of IEEE 802.3, reflected, as zlib computes it. Slicing by 4 (four tables of 256
// words, built at compile time: 4 KiB of data) takes a word a step: every image is checked
// whole, and the check is most of the work of taking one. Eight tables would save a quarter
// of that for another 4 KiB.
constexpr int CRC_SLICES = 4;

struct CrcTables {
    uint32_t slice[CRC_SLICES][256];
};

constexpr CrcTables make_crc_tables() {
    CrcTables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit) c = c & 1 ? (c >> 1) ^ 0xedb88320 : c >> 1;
        t.slice[0][i] = c;
    }
    for (int s = 1; s < CRC_SLICES; ++s)
        for (int i = 0; i < 256; ++i)
            t.slice[s][i] = (t.slice[s - 1][i] >> 8) ^ t.slice[0][t.slice[s - 1][i] & 255];
    return t;
}

constexpr CrcTables CRC_TABLES = make_crc_tables();

// Bytes in the order the reflected CRC takes them, the same on either byte order.
uint32_t little_endian_word(const unsigned char *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint32_t crc32(const unsigned char *data, size_t length) {
    const auto &t = CRC_TABLES.slice;
    uint32_t crc = 0xffffffff;
    for (; length >= 4; data += 4, length -= 4) {
        uint32_t word = crc ^ little_endian_word(data);
        crc = t[3][word & 255] ^ t[2][(word >> 8) & 255] ^ t[1][(word >> 16) & 255] ^
              t[0][word >> 24];
    }
    for (; length > 0; ++data, --length) crc = (crc >> 8) ^ t[0][(crc ^ *data) & 255];
    return ~crc;
}

uint32_t big_endian_word(const unsigned char *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

bool image_is_valid(const unsigned char *buffer, size_t length) {
    if (length < TAG_SIZE || memcmp(buffer, TAG_MAGIC, 8) != 0) return false;
    size_t payload = length - TAG_SIZE;
    if (payload > static_cast<size_t>(hubImg_getImageFlashSize())) return false;
    return big_endian_word(buffer + 8) == payload &&
           big_endian_word(buffer + 12) == crc32(buffer + TAG_SIZE, payload);
}

bool config_is_valid(const char *buffer, size_t length) {
    return length > 0 && length <= static_cast<size_t>(hubImg_getConfigFlashSize()) &&
           memchr(buffer, '\0', length) == nullptr;
}

// Writes through a temporary file in the same directory and a rename, so a reader sees
// the old file or the whole new one, never a part.
int store_atomically(const char *name, const char *buffer, size_t length) {
    char final_path[512], temporary[520];
    const char *dir = hub_setting("HUB_FLASH_DIR", "/var/flash");
    if (snprintf(final_path, sizeof final_path, "%s/%s", dir, name) >= int(sizeof final_path))
        return ENAMETOOLONG;
    snprintf(temporary, sizeof temporary, "%s.XXXXXX", final_path);
    int fd = mkstemp(temporary);
    if (fd < 0) return errno;
    size_t done = 0;
    while (done < length) {
        ssize_t n = write(fd, buffer + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
    int failure = done == length ? 0 : (errno ? errno : EIO);
    if (!failure && fsync(fd) != 0) failure = errno;
    if (close(fd) != 0 && !failure) failure = errno;
    if (!failure && rename(temporary, final_path) != 0) failure = errno;
    if (failure) unlink(temporary);
    return failure;
}

int send_load_notice(HubMsgHandle handle, uint32_t type) {
    if (!handle) return EINVAL;
    HubMsgHeader notice{};
    notice.type = type;
    notice.dst = HUB_ENTITY_CTLD;
    notice.flags = HUB_FLAG_EVENT;
    // The source is the entity whose handle sends; the bus keeps it with the handle.
    notice.src = hub_handle_entity(handle);
    int result = hubMsg_send(handle, &notice);
    // A system daemon that is not running is no error.
    return result == ENOENT || result == ECONNREFUSED ? 0 : result;
}

} // namespace

int hubImg_isConfigFileLikely(const char *block, size_t length) {
    size_t i = 0;
    while (i < length &&
           (block[i] == ' ' || block[i] == '\t' || block[i] == '\r' || block[i] == '\n'))
        ++i;
    return length - i >= 5 && memcmp(block + i, "<?xml", 5) == 0;
}

int hubImg_getConfigFlashSize() {
    return hub_size_setting("HUB_CONFIG_FLASH_SIZE", 65536);
}
int hubImg_getImageFlashSize() {
    return hub_size_setting("HUB_IMAGE_FLASH_SIZE", 8388608);
}
int hubImg_getCorvidImageTagSize() {
    return TAG_SIZE;
}

int hubImg_sendLoadStartingMsg(HubMsgHandle handle) {
    return send_load_notice(handle, HUB_MSG_LOAD_STARTING);
}
int hubImg_sendLoadDoneMsg(HubMsgHandle handle) {
    return send_load_notice(handle, HUB_MSG_LOAD_DONE);
}

int hubImg_writeImage(const char *buffer, size_t length, HubMsgHandle) {
    if (!buffer) {
        log_log(3, __func__, __LINE__, "no buffer to write");
        return EINVAL;
    }
    const char *name;
    if (hubImg_isConfigFileLikely(buffer, length)) {
        if (!config_is_valid(buffer, length)) {
            log_log(3, __func__, __LINE__, "configuration file refused, length %zu", length);
            return EINVAL;
        }
        name = "config";
    } else {
        if (!image_is_valid(reinterpret_cast<const unsigned char *>(buffer), length)) {
            log_log(3, __func__, __LINE__, "image refused: bad tag, length or CRC (length %zu)",
                    length);
            return EINVAL;
        }
        name = "image";
    }
    int result = store_atomically(name, buffer, length);
    if (result)
        log_log(3, __func__, __LINE__, "could not store %s: %s", name, strerror(result));
    else
        log_log(5, __func__, __LINE__, "stored %s, %zu bytes", name, length);
    return result;
}
