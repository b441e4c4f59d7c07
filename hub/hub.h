// Our stand-in for the router's management component: the message bus between the
// applets and the management daemons, its logging, the image and configuration checks
// with their flash writes, and the TFTP access list. The applets see only these calls.
//
// Settings come from the environment, read when first needed: HUB_DIR (bus sockets,
// default /var/run/hub), HUB_FLASH_DIR (stored images, default /var/flash), HUB_ACL
// (access list, default /etc/hub/tftp.acl), HUB_IMAGE_FLASH_SIZE (8388608) and
// HUB_CONFIG_FLASH_SIZE (65536).
#pragma once

#include <cstddef>
#include <cstdint>

// Entity ids: each is a datagram socket named after its number in HUB_DIR.
enum : uint32_t {
    HUB_ENTITY_CTLD = 20,   // the system daemon
    HUB_ENTITY_WARDEN = 21, // the diagnostics daemon
    HUB_ENTITY_TFTPD = 26,
    HUB_ENTITY_TFTP = 27,
    HUB_ENTITY_PING = 40,
};

enum : uint32_t {
    HUB_MSG_PING_STATE_CHANGED = 0x10000267,
    HUB_MSG_GET_CONFIG_FILE = 0x10000872,
    HUB_MSG_LOAD_STARTING = 0x10000250,
    HUB_MSG_LOAD_DONE = 0x10000251,
};

enum : uint32_t {
    HUB_FLAG_EVENT = 1u << 31,
    HUB_FLAG_REQUEST = 1u << 30,
};

// The message header, in host byte order in memory; on the bus it travels as 28 bytes of
// big-endian 32-bit words. The payload follows the header directly in memory.
struct HubMsgHeader {
    uint32_t type;
    uint32_t src;
    uint32_t dst;
    uint32_t flags;
    uint32_t reserved0;
    uint32_t reserved1;
    uint32_t dataLength;
};
static_assert(sizeof(HubMsgHeader) == 28);
constexpr size_t HUB_MSG_HEADER_SIZE = 28;

// The payload of a message, directly after its header.
inline unsigned char *hubMsg_payload(HubMsgHeader *msg) {
    return reinterpret_cast<unsigned char *>(msg + 1);
}

struct HubMsgChannel;
using HubMsgHandle = HubMsgChannel *;

// Logging: through the system log, identity the entity's applet, facility daemon.
// Levels 3 errors, 5 notices (the default), 7 debug; a line goes out when its level is
// at most the current one, as "function:line: text".
void hubLog_init(uint32_t entity);
void hubLog_setLevel(int level);
void log_log(int level, const char *function, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Bus. All return 0 on success; a failed send returns the errno value.
int hubMsg_init(uint32_t entity, HubMsgHandle *handle);
void hubMsg_cleanup(HubMsgHandle *handle);
int hubMsg_send(HubMsgHandle handle, const HubMsgHeader *msg);
// Keeps a socket connected to the entity, through which later messages to it go: they
// still arrive once HUB_DIR is out of sight (after a chroot). 0, or the errno value when
// the entity cannot be reached now (its messages then go by name, as without this call).
int hubMsg_connect(HubMsgHandle handle, uint32_t entity);
// Waits up to 60 s for the next whole message to this entity; *msg is then a heap copy
// (header in host order, payload after it) that the caller frees with hubMem_free.
int hubMsg_receive(HubMsgHandle handle, HubMsgHeader **msg);
void hubMem_free(void *memory);

// Images and configuration files.
int hubImg_isConfigFileLikely(const char *block, size_t length);
int hubImg_getConfigFlashSize();
int hubImg_getImageFlashSize();
int hubImg_getCorvidImageTagSize();
int hubImg_sendLoadStartingMsg(HubMsgHandle handle);
int hubImg_sendLoadDoneMsg(HubMsgHandle handle);
// Checks and stores an image or configuration file atomically in HUB_FLASH_DIR;
// non-zero (and nothing written) when refused. A null buffer is refused.
int hubImg_writeImage(const char *buffer, size_t length, HubMsgHandle handle);
// Opens HUB_FLASH_DIR now and stores every later image there, even when its name no
// longer leads to it (after a chroot). 0, or the errno value, which a later store then
// reports instead of writing.
int hubImg_openFlashDir();

// Non-zero when the dotted IPv4 address may use the TFTP service.
int hubNet_isInAccessControlList(const char *address);
// Reads HUB_ACL now; the checks after it use what was read instead of the file (which a
// chroot may hide). 0, or the errno value of a list that cannot be opened.
int hubNet_loadAccessControlList();
