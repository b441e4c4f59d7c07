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

#include "lib/xfuncs.h"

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

// The flash directory as opened ahead by hubImg_openFlashDir; until then every store opens
// it by name.
bool flash_dir_held;
int flash_dir = -1;
int flash_dir_error; // why the held directory could not be opened

int open_flash_dir() {
    return open(hub_setting("HUB_FLASH_DIR", "/var/flash"), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Writes through a temporary file in the same directory and a rename, so a reader sees
// the old file or the whole new one, never a part.
int store_in(int dir, const char *name, const char *buffer, size_t length) {
    char temporary[64];
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        snprintf(temporary, sizeof temporary, "%s.%d.%d", name, int(getpid()), attempt);
        fd = openat(dir, temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // A name left behind by an earlier process of the same id: take the next one.
        if (fd < 0 && errno != EEXIST) return errno;
    }
    if (fd < 0) return EEXIST;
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
    if (!failure && renameat(dir, temporary, dir, name) != 0) failure = errno;
    if (failure) unlinkat(dir, temporary, 0);
    return failure;
}

int store_atomically(const char *name, const char *buffer, size_t length) {
    if (flash_dir_held)
        return flash_dir < 0 ? flash_dir_error : store_in(flash_dir, name, buffer, length);
    UniqueFd dir(open_flash_dir());
    if (dir.get() < 0) return errno;
    return store_in(dir.get(), name, buffer, length);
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

int hubImg_openFlashDir() {
    if (flash_dir >= 0) close(flash_dir);
    flash_dir = open_flash_dir();
    flash_dir_error = flash_dir < 0 ? errno : 0;
    flash_dir_held = true;
    return flash_dir_error;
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
