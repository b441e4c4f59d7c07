// The management component stand-in: bus framing, image and configuration checks, the
// atomic store and the access list, each against a temporary HUB_DIR / HUB_FLASH_DIR.
#include "hub/hub.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Aborts on failure because ASSERT macros work only in functions that return void.
std::string make_temp_dir() {
    char name[] = "/tmp/hub-test-XXXXXX";
    if (!mkdtemp(name)) abort();
    return name;
}

// The single quotes hold only for a path that contains none itself, which is true of the names
// make_temp_dir returns.
void remove_tree(const std::string &dir) {
    std::string command = "rm -rf '" + dir + "'";
    if (system(command.c_str()) != 0) abort();
}

// A missing file yields a marker text, so one comparison can tell it from an empty file.
std::string read_file(const std::string &path) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return "<missing>";
    std::string text;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
    fclose(f);
    return text;
}

// Gives each test its own directory, which serves as both socket directory and flash. The library
// finds it through environment variables, so a test changes its surroundings with setenv.
class HubTest : public ::testing::Test {
  protected:
    std::string dir;
    void SetUp() override {
        dir = make_temp_dir();
        setenv("HUB_DIR", dir.c_str(), 1);
        setenv("HUB_FLASH_DIR", dir.c_str(), 1);
        setenv("HUB_ACL", (dir + "/acl").c_str(), 1);
        // TearDown does not restore the environment. Sizes set by an earlier test are dropped here
        // so that the defaults apply again.
        unsetenv("HUB_IMAGE_FLASH_SIZE");
        unsetenv("HUB_CONFIG_FLASH_SIZE");
        hubLog_setLevel(0); // the refusals are logged: keep them off any system log here
    }
    void TearDown() override { remove_tree(dir); }

    // A raw socket bound where an entity lives, to see or forge the wire form.
    int bind_raw(unsigned entity) {
        int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // A socket's file name is the entity number in decimal, so entity 26 lives at dir/26.
        snprintf(address.sun_path, sizeof address.sun_path, "%s/%u", dir.c_str(), entity);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        return fd;
    }
    // Sends exactly the given bytes from an unbound socket, bypassing hubMsg_send, so that
    // malformed datagrams can reach the receiver too.
    void send_raw(unsigned entity, const void *data, size_t length) {
        int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof address.sun_path, "%s/%u", dir.c_str(), entity);
        ASSERT_EQ(
            sendto(fd, data, length, 0, reinterpret_cast<sockaddr *>(&address), sizeof address),
            ssize_t(length));
        close(fd);
    }
};

// Builds the 28-byte header: seven 32-bit words, most significant byte first, with the type in
// front and the payload length at the end. The length is written as given and need not match what
// follows, which the refusal tests use.
std::vector<unsigned char> wire_header(uint32_t type, uint32_t length) {
    std::vector<unsigned char> bytes(28, 0);
    const uint32_t words[] = {type, 20, 27, HUB_FLAG_REQUEST, 0, 0, length};
    // The shift falls from 24 to 0, so a length of 5 becomes 0, 0, 0, 5 in bytes 24 to 27.
    for (int i = 0; i < 7; ++i)
        for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = (words[i] >> (24 - 8 * b)) & 0xff;
    return bytes;
}

// Builds a 256-byte tag followed by the payload. The tag holds the magic in bytes 0 to 7, the
// payload length in 8 to 11 and the CRC in 12 to 15, both big-endian, and zeros after that. The
// CRC is passed in rather than computed, so a test can supply a wrong one.
std::string make_image(const std::string &payload, uint32_t crc) {
    std::string image(256, '\0');
    memcpy(&image[0], "QVIMAGE1", 8);
    uint32_t length = payload.size();
    for (int b = 0; b < 4; ++b) {
        image[8 + b] = char(length >> (24 - 8 * b));
        image[12 + b] = char(crc >> (24 - 8 * b));
    }
    return image + payload;
}

// CRC-32 values as zlib computes them.
constexpr uint32_t CRC_HELLO = 0x3610a686; // "hello"
constexpr uint32_t CRC_EMPTY = 0;

} // namespace

TEST_F(HubTest, HeaderTravelsBigEndianWithItsPayload) {
    // The peer has to be bound before the send, since a datagram to a name that does not exist
    // fails.
    int peer = bind_raw(HUB_ENTITY_WARDEN);
    HubMsgHandle handle;
    ASSERT_EQ(hubMsg_init(HUB_ENTITY_PING, &handle), 0);
    // hubMsg_send receives only the header's address and reads dataLength bytes straight behind
    // it, so header and payload must be adjacent in one object.
    struct {
        HubMsgHeader header;
        unsigned char payload[3];
    } msg{};
    msg.header = {HUB_MSG_PING_STATE_CHANGED, 40, 21, HUB_FLAG_EVENT, 0, 0, 3};
    memcpy(msg.payload, "abc", 3);
    ASSERT_EQ(hubMsg_send(handle, &msg.header), 0);
    unsigned char got[64];
    // 28 header bytes and 3 payload bytes make 31.
    ASSERT_EQ(recv(peer, got, sizeof got, 0), 31);
    // The type fills bytes 0 to 3 and the flags start at byte 12, where the event flag shows as
    // 0x80. The payload is copied unchanged.
    const unsigned char expected[] = {0x10, 0x00, 0x02, 0x67, 0, 0, 0,   40,  0,  0, 0,
                                      21,   0x80, 0,    0,    0, 0, 0,   0,   0,  0, 0,
                                      0,    0,    0,    0,    0, 3, 'a', 'b', 'c'};
    EXPECT_EQ(memcmp(got, expected, sizeof expected), 0);
    hubMsg_cleanup(&handle);
    EXPECT_EQ(handle, nullptr);
    close(peer);
}

TEST_F(HubTest, ReceiveHandsOverHostOrderCopy) {
    HubMsgHandle handle;
    ASSERT_EQ(hubMsg_init(HUB_ENTITY_TFTP, &handle), 0);
    std::vector<unsigned char> datagram = wire_header(HUB_MSG_GET_CONFIG_FILE, 5);
    datagram.insert(datagram.end(), {'<', '?', 'x', 'm', 'l'});
    send_raw(HUB_ENTITY_TFTP, datagram.data(), datagram.size());
    HubMsgHeader *msg;
    // On success the message belongs to the caller, who releases it with hubMem_free.
    ASSERT_EQ(hubMsg_receive(handle, &msg), 0);
    EXPECT_EQ(msg->type, HUB_MSG_GET_CONFIG_FILE);
    EXPECT_EQ(msg->src, 20u);
    EXPECT_EQ(msg->flags, HUB_FLAG_REQUEST);
    EXPECT_EQ(msg->dataLength, 5u);
    EXPECT_EQ(memcmp(hubMsg_payload(msg), "<?xml", 5), 0);
    hubMem_free(msg);
    hubMsg_cleanup(&handle);
}

TEST_F(HubTest, ShortPartialAndOversizedDatagramsAreRefused) {
    HubMsgHandle handle;
    ASSERT_EQ(hubMsg_init(HUB_ENTITY_TFTP, &handle), 0);
    struct Case {
        const char *what;
        std::vector<unsigned char> bytes;
    };
    std::vector<unsigned char> partial = wire_header(1, 10);
    partial.resize(28 + 4); // says 10 payload bytes, carries 4
    std::vector<unsigned char> longer = wire_header(1, 0);
    longer.resize(28 + 4); // says none, carries 4
    // Adding the 28 header bytes to this length in 32 bits would wrap round to 27, so a check on
    // such a sum would let the datagram through.
    std::vector<unsigned char> huge = wire_header(1, 0xffffffff);
    Case cases[] = {{"empty", {}},
                    {"shorter than a header", std::vector<unsigned char>(27, 0)},
                    {"payload missing", partial},
                    {"payload beyond its length", longer},
                    {"length beyond any datagram", huge}};
    for (const Case &c : cases) {
        // Even the empty case puts a datagram in the queue, because datagram sockets deliver
        // messages of zero length.
        send_raw(HUB_ENTITY_TFTP, c.bytes.data(), c.bytes.size());
        // Starts from a non-null value, so that the null below proves the failing call cleared it.
        HubMsgHeader *msg = reinterpret_cast<HubMsgHeader *>(1);
        EXPECT_NE(hubMsg_receive(handle, &msg), 0) << c.what;
        EXPECT_EQ(msg, nullptr) << c.what;
    }
    // A good message after the bad ones still arrives: each bad one was taken off the queue.
    std::vector<unsigned char> good = wire_header(7, 0);
    send_raw(HUB_ENTITY_TFTP, good.data(), good.size());
    HubMsgHeader *msg;
    ASSERT_EQ(hubMsg_receive(handle, &msg), 0);
    EXPECT_EQ(msg->type, 7u);
    hubMem_free(msg);
    hubMsg_cleanup(&handle);
}

TEST_F(HubTest, MissingDirectoryAndAbsentPeer) {
    HubMsgHandle handle;
    // The variable is changed before the handle is opened, so the name would have to be bound in a
    // directory that does not exist.
    setenv("HUB_DIR", (dir + "/none").c_str(), 1);
    EXPECT_NE(hubMsg_init(HUB_ENTITY_PING, &handle), 0);
    EXPECT_EQ(handle, nullptr);
    HubMsgHeader header{1, 40, 21, 0, 0, 0, 0};
    // The failed init left a null handle, and sending through it must report an error.
    EXPECT_NE(hubMsg_send(handle, &header), 0);

    setenv("HUB_DIR", dir.c_str(), 1);
    ASSERT_EQ(hubMsg_init(HUB_ENTITY_PING, &handle), 0);
    // The result is the errno value itself, which lets callers tell an absent peer from other
    // failures.
    EXPECT_EQ(hubMsg_send(handle, &header), ENOENT); // no diagnostics daemon
    // Load notices to a system daemon that is not running are no error.
    EXPECT_EQ(hubImg_sendLoadStartingMsg(handle), 0);
    hubMsg_cleanup(&handle);
}

TEST_F(HubTest, BusyNameStillSendsAndStaleNameIsReplaced) {
    int holder = bind_raw(HUB_ENTITY_TFTPD); // a live process holds the name
    int daemon = bind_raw(HUB_ENTITY_CTLD);
    HubMsgHandle handle;
    // Init succeeds although the name is taken. Such a handle can send, but the name and the
    // messages arriving there stay with the holder.
    ASSERT_EQ(hubMsg_init(HUB_ENTITY_TFTPD, &handle), 0);
    ASSERT_EQ(hubImg_sendLoadDoneMsg(handle), 0);
    unsigned char got[64];
    // The notice carries no payload, so it is just the 28-byte header.
    ASSERT_EQ(recv(daemon, got, sizeof got, 0), 28);
    EXPECT_EQ(got[3], 0x51); // 0x10000251, load done
    EXPECT_EQ(got[7], HUB_ENTITY_TFTPD);
    EXPECT_EQ(got[12], 0x80); // event
    hubMsg_cleanup(&handle);
    struct stat st;
    // A handle that did not bind the name must not unlink it, or the live holder could no longer
    // be reached.
    EXPECT_EQ(lstat((dir + "/26").c_str(), &st), 0) << "the holder's name must stay";
    // Closing a Unix socket does not remove its file, so the next init finds a name nobody listens
    // on and must take it over.
    close(holder); // its socket file stays behind, stale

    ASSERT_EQ(hubMsg_init(HUB_ENTITY_TFTPD, &handle), 0);
    // Delivery through the name shows that the new handle really is bound to it.
    send_raw(HUB_ENTITY_TFTPD, wire_header(9, 0).data(), 28);
    HubMsgHeader *msg;
    ASSERT_EQ(hubMsg_receive(handle, &msg), 0);
    EXPECT_EQ(msg->type, 9u);
    hubMem_free(msg);
    hubMsg_cleanup(&handle);
    EXPECT_NE(lstat((dir + "/26").c_str(), &st), 0) << "cleanup removes its own name";
    close(daemon);

    // Something that is not a socket is never removed.
    FILE *f = fopen((dir + "/40").c_str(), "w");
    fclose(f);
    // A regular file at the entity's path makes init fail, unlike a stale socket.
    EXPECT_NE(hubMsg_init(HUB_ENTITY_PING, &handle), 0);
    EXPECT_EQ(lstat((dir + "/40").c_str(), &st), 0);
}

TEST_F(HubTest, ConfigurationFilesAreRecognisedAndChecked) {
    EXPECT_TRUE(hubImg_isConfigFileLikely("<?xml version", 13));
    // Blanks, tabs and line ends may precede the marker, but any other leading byte rules the file
    // out, as the last case shows.
    EXPECT_TRUE(hubImg_isConfigFileLikely(" \t\r\n<?xml", 9));
    // Four bytes are one short of "<?xml", so the length has to be checked before the comparison.
    EXPECT_FALSE(hubImg_isConfigFileLikely("<?xm", 4));
    EXPECT_FALSE(hubImg_isConfigFileLikely("QVIMAGE1", 8));
    EXPECT_FALSE(hubImg_isConfigFileLikely("x<?xml", 6));

    std::string config = "<?xml version=\"1.0\"?><c/>";
    // One entry point serves both kinds of file: text that looks like a configuration is stored as
    // "config", a tagged image as "image".
    EXPECT_EQ(hubImg_writeImage(config.data(), config.size(), nullptr), 0);
    EXPECT_EQ(read_file(dir + "/config"), config);

    std::string with_nul = "<?xml a";
    // Appended on its own, because building a string from a literal stops at the first NUL. The
    // text still looks like a configuration, yet the NUL makes it unacceptable.
    with_nul += '\0';
    EXPECT_NE(hubImg_writeImage(with_nul.data(), with_nul.size(), nullptr), 0);
    // The configuration is 25 bytes long, so a limit of 10 refuses it.
    setenv("HUB_CONFIG_FLASH_SIZE", "10", 1);
    EXPECT_EQ(hubImg_getConfigFlashSize(), 10);
    EXPECT_NE(hubImg_writeImage(config.data(), config.size(), nullptr), 0);
    EXPECT_EQ(read_file(dir + "/config"), config) << "a refused file leaves the old one";
    // Text that is not a number falls back to the default size.
    setenv("HUB_CONFIG_FLASH_SIZE", "junk", 1);
    EXPECT_EQ(hubImg_getConfigFlashSize(), 65536);
}

TEST_F(HubTest, ImagesNeedTagLengthAndCrc) {
    EXPECT_EQ(hubImg_getCorvidImageTagSize(), 256);
    EXPECT_EQ(hubImg_getImageFlashSize(), 8388608);
    std::string good = make_image("hello", CRC_HELLO);
    std::string bad_magic = good;
    bad_magic[0] = 'X';
    std::string bad_crc = make_image("hello", CRC_HELLO ^ 1);
    // The tag still says 5 bytes while 6 follow, so the file is refused although its first five
    // match the CRC.
    std::string bad_length = good + "!";
    struct Case {
        const char *what;
        std::string image;
        bool accepted;
    } cases[] = {
        {"valid", good, true},
        {"empty payload", make_image("", CRC_EMPTY), true},
        {"wrong magic", bad_magic, false},
        {"wrong CRC", bad_crc, false},
        {"length disagrees with tag", bad_length, false},
        {"shorter than a tag", good.substr(0, 255), false},
    };
    for (const Case &c : cases) {
        // Without this, an image accepted in an earlier round would still be there when a refused
        // case expects none.
        unlink((dir + "/image").c_str());
        int result = hubImg_writeImage(c.image.data(), c.image.size(), nullptr);
        EXPECT_EQ(result == 0, c.accepted) << c.what;
        EXPECT_EQ(read_file(dir + "/image"), c.accepted ? c.image : "<missing>") << c.what;
    }
    EXPECT_NE(hubImg_writeImage(nullptr, 300, nullptr), 0);
    // The whole file is 256 + 5 = 261 bytes, and even the payload alone exceeds 4.
    setenv("HUB_IMAGE_FLASH_SIZE", "4", 1);
    EXPECT_NE(hubImg_writeImage(good.data(), good.size(), nullptr), 0) << "beyond the flash";
    // No temporary file is left behind by a refused or stored image.
    DIR *flash = opendir(dir.c_str());
    // Lists the whole directory, so a leftover is found whatever name the store gave it.
    while (dirent *entry = readdir(flash)) {
        std::string name = entry->d_name;
        EXPECT_TRUE(name == "." || name == ".." || name == "image") << name;
    }
    closedir(flash);
}

// The CRC over payloads of every tail length and a large odd one: values from zlib.crc32 of
// bytes (i * 7 + (i >> 8)) & 0xff.
TEST_F(HubTest, ImageCrcMatchesZlib) {
    struct Case {
        size_t length;
        uint32_t crc;
    } cases[] = {{1, 0xd202ef8d}, {7, 0x28b012a9}, {13, 0x1524e6ca}, {100001, 0x77ef713b}};
    for (const Case &c : cases) {
        std::string payload(c.length, '\0');
        // The i >> 8 term keeps the pattern from repeating every 256 bytes: index 0 gives 0, index
        // 256 gives 1. Blocks that are mixed up or skipped therefore change the CRC.
        for (size_t i = 0; i < c.length; ++i) payload[i] = char((i * 7 + (i >> 8)) & 0xff);
        unlink((dir + "/image").c_str());
        EXPECT_EQ(hubImg_writeImage(make_image(payload, c.crc).data(), 256 + c.length, nullptr), 0)
            << c.length;
        // Flips one bit of the last byte but keeps the old CRC, so the image must now be refused.
        // A loop that dropped the tail would accept it.
        payload[c.length - 1] ^= 0x80; // the last byte counts too
        EXPECT_NE(hubImg_writeImage(make_image(payload, c.crc).data(), 256 + c.length, nullptr), 0)
            << c.length;
    }
}

TEST_F(HubTest, StoreIntoMissingDirectoryFails) {
    // The store does not create its directory, so even a valid configuration is refused.
    setenv("HUB_FLASH_DIR", (dir + "/none").c_str(), 1);
    std::string config = "<?xml ?>";
    EXPECT_NE(hubImg_writeImage(config.data(), config.size(), nullptr), 0);
}

TEST_F(HubTest, AccessList) {
    EXPECT_TRUE(hubNet_isInAccessControlList("127.0.0.1")) << "no file: loopback only";
    EXPECT_TRUE(hubNet_isInAccessControlList("127.200.1.1"));
    EXPECT_FALSE(hubNet_isInAccessControlList("192.168.1.5"));
    FILE *f = fopen((dir + "/acl").c_str(), "w");
    // Comments, surrounding blanks and empty lines are allowed, and an address without a prefix
    // matches itself alone. A prefix above 32, an empty prefix or trailing text voids the line.
    // The last line matters most: if "junk" were ignored, it would admit every host and the
    // refusals below would fail.
    fputs("# router access list\n"
          "192.168.1.0/24   # the LAN\n"
          "  10.1.2.3\n"
          "172.16.0.0/33\n"
          "not-an-address\n"
          "10.9.0.0/\n"
          "\n"
          "0.0.0.0/0 junk\n",
          f);
    fclose(f);
    // Once the file exists, loopback loses its special place and needs an entry of its own.
    // Malformed host texts match nothing, even if they start with a listed address.
    struct Case {
        const char *host;
        bool allowed;
    } cases[] = {
        {"192.168.1.5", true},   {"192.168.1.255", true}, {"192.168.2.1", false},
        {"10.1.2.3", true},      {"10.1.2.4", false},     {"172.16.0.1", false},
        {"127.0.0.1", false},    {"999.1.1.1", false},    {"", false},
        {"192.168.1.5x", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(hubNet_isInAccessControlList(c.host) != 0, c.allowed) << c.host;
    f = fopen((dir + "/acl").c_str(), "w");
    // A prefix of 0 matches every address. It is an edge case for code that builds masks, since
    // shifting a 32-bit value by 32 is undefined. The new content takes effect on the next lookup.
    fputs("0.0.0.0/0\n", f);
    fclose(f);
    EXPECT_TRUE(hubNet_isInAccessControlList("8.8.8.8"));
    // Even a list that admits everyone does not admit a null host.
    EXPECT_FALSE(hubNet_isInAccessControlList(nullptr));
}

namespace {
// What is opened ahead stays open for the rest of the process: each case runs in a child.
template <typename Body>
void in_child(Body body) {
    fflush(stdout); // what the child prints of its failures is only its own
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        body();
        fflush(stdout);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

void write_file(const std::string &path, const char *text) {
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text, f);
    fclose(f);
}

std::vector<std::string> names_in(const std::string &path) {
    std::vector<std::string> names;
    if (DIR *d = opendir(path.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}
} // namespace

TEST_F(HubTest, OpenedAheadOutlastsTheirNames) {
    const std::string config = "<?xml ?><c/>";
    in_child([&] {
        write_file(dir + "/acl", "10.0.0.0/8\n");
        EXPECT_EQ(hubNet_loadAccessControlList(), 0);
        write_file(dir + "/acl", "0.0.0.0/0\n");
        setenv("HUB_ACL", (dir + "/none").c_str(), 1);
        EXPECT_TRUE(hubNet_isInAccessControlList("10.1.2.3"));
        EXPECT_FALSE(hubNet_isInAccessControlList("8.8.8.8")) << "the list as it was read";

        ASSERT_EQ(mkdir((dir + "/flash").c_str(), 0700), 0);
        setenv("HUB_FLASH_DIR", (dir + "/flash").c_str(), 1);
        EXPECT_EQ(hubImg_openFlashDir(), 0);
        ASSERT_EQ(rename((dir + "/flash").c_str(), (dir + "/moved").c_str()), 0);
        setenv("HUB_FLASH_DIR", (dir + "/none").c_str(), 1);
        EXPECT_EQ(hubImg_writeImage(config.data(), config.size(), nullptr), 0);
        EXPECT_EQ(read_file(dir + "/moved/config"), config);
        EXPECT_EQ(names_in(dir + "/moved"), std::vector<std::string>{"config"});

        int daemon = bind_raw(HUB_ENTITY_CTLD);
        int warden = bind_raw(HUB_ENTITY_WARDEN);
        HubMsgHandle handle;
        ASSERT_EQ(hubMsg_init(HUB_ENTITY_TFTPD, &handle), 0);
        EXPECT_EQ(hubMsg_connect(handle, HUB_ENTITY_CTLD), 0);
        ASSERT_EQ(rename((dir + "/20").c_str(), (dir + "/hidden").c_str()), 0);
        EXPECT_EQ(hubImg_sendLoadStartingMsg(handle), 0);
        unsigned char got[64];
        ASSERT_EQ(recv(daemon, got, sizeof got, MSG_DONTWAIT), 28);
        EXPECT_EQ(got[3], 0x50); // 0x10000250, load starting
        EXPECT_EQ(got[7], HUB_ENTITY_TFTPD);
        HubMsgHeader other{1, HUB_ENTITY_TFTPD, HUB_ENTITY_WARDEN, 0, 0, 0, 0};
        EXPECT_EQ(hubMsg_send(handle, &other), 0) << "other entities by name";
        EXPECT_EQ(recv(warden, got, sizeof got, MSG_DONTWAIT), 28);
        hubMsg_cleanup(&handle);
        close(daemon);
        close(warden);
    });
}

TEST_F(HubTest, WhatCouldNotBeOpenedAheadStaysRefused) {
    const std::string config = "<?xml ?><c/>";
    in_child([&] {
        // Nothing found then: what the names lead to later is never used instead.
        EXPECT_EQ(hubNet_loadAccessControlList(), ENOENT);
        write_file(dir + "/acl", "0.0.0.0/0\n");
        EXPECT_FALSE(hubNet_isInAccessControlList("8.8.8.8")) << "no list: loopback only";
        EXPECT_TRUE(hubNet_isInAccessControlList("127.0.0.1"));

        setenv("HUB_FLASH_DIR", (dir + "/flash").c_str(), 1);
        EXPECT_EQ(hubImg_openFlashDir(), ENOENT);
        ASSERT_EQ(mkdir((dir + "/flash").c_str(), 0700), 0);
        EXPECT_EQ(hubImg_writeImage(config.data(), config.size(), nullptr), ENOENT);
        EXPECT_TRUE(names_in(dir + "/flash").empty());

        // No system daemon to connect to: its messages go by name, as without the call.
        HubMsgHandle handle;
        ASSERT_EQ(hubMsg_init(HUB_ENTITY_TFTPD, &handle), 0);
        EXPECT_NE(hubMsg_connect(handle, HUB_ENTITY_CTLD), 0);
        EXPECT_NE(hubMsg_connect(nullptr, HUB_ENTITY_CTLD), 0);
        int daemon = bind_raw(HUB_ENTITY_CTLD);
        EXPECT_EQ(hubImg_sendLoadDoneMsg(handle), 0);
        unsigned char got[64];
        EXPECT_EQ(recv(daemon, got, sizeof got, MSG_DONTWAIT), 28);
        hubMsg_cleanup(&handle);
        close(daemon);
    });
}

TEST_F(HubTest, StaleTemporaryOfTheSameProcessIdIsPassedBy) {
    // Left behind by an earlier process that had our id and died before its rename.
    std::string stale = "config." + std::to_string(getpid()) + ".0";
    write_file(dir + "/" + stale, "half");
    std::string config = "<?xml ?><c/>";
    EXPECT_EQ(hubImg_writeImage(config.data(), config.size(), nullptr), 0);
    EXPECT_EQ(read_file(dir + "/config"), config);
    EXPECT_EQ(read_file(dir + "/" + stale), "half");
}
