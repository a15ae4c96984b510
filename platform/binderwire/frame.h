// Frames of the host Binder transport, a Unix stream socket: a u32
// little-endian byte count, then the bytes. A request carries handle, code
// and flags before the parcel data; a reply carries the i32 status before the
// parcel data. Both sides encode, decode, send and receive frames here.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <vector>

namespace binderwire {

// The largest byte count a frame may announce; a larger one is malformed.
constexpr uint32_t kMaxFrameBytes = 1024 * 1024;
constexpr size_t kCountBytes = 4;
// The byte count, then handle, code and flags.
constexpr size_t kRequestHeaderBytes = kCountBytes + 12;
// The byte count, then the status.
constexpr size_t kReplyHeaderBytes = kCountBytes + 4;
// The most parcel data a request frame can carry.
constexpr size_t kMaxRequestData = kMaxFrameBytes - (kRequestHeaderBytes - kCountBytes);

// A request frame's contents, its data pointing into the frame.
struct Request {
    uint32_t handle = 0, code = 0, flags = 0;
    const uint8_t *data = nullptr;
    size_t size = 0;
};

// A reply frame's contents, its data pointing into the frame.
struct Reply {
    int32_t status = 0;
    const uint8_t *data = nullptr;
    size_t size = 0;
};

// The header of a request frame with `data_size` bytes of data
// (at most kMaxRequestData).
void put_request_header(uint8_t (&out)[kRequestHeaderBytes], uint32_t handle, uint32_t code,
                        uint32_t flags, size_t data_size);

// The header of a reply frame with `data_size` bytes of data.
void put_reply_header(uint8_t (&out)[kReplyHeaderBytes], int32_t status, size_t data_size);

// A frame's contents (without its byte count) as a request or a reply; false
// when too short to be one.
bool parse_request(const uint8_t *payload, size_t size, Request *out);
bool parse_reply(const uint8_t *payload, size_t size, Reply *out);

// Sends `head` and then `data` on the socket, whole, as one stream of bytes
// with no copy between them; false (errno set) when the peer is gone. Never
// raises SIGPIPE.
bool send_frame(int fd, const uint8_t *head, size_t head_size, const uint8_t *data,
                size_t data_size);

// The bytes received on one socket and not yet taken as frames. A frame
// taken stays valid until the next receive.
class FrameReader {
public:
    // What the buffered bytes begin with.
    enum class Next {
        kFrame,     // a whole frame, now taken
        kPartial,   // the start of one: more bytes are needed
        kOversized, // a byte count over kMaxFrameBytes: the stream is malformed
    };

    // `capacity`: the buffer's first size, enough for most frames in one recv.
    explicit FrameReader(size_t capacity = size_t{64} * 1024);

    // One recv(2) with `flags` into the free space; its result, errno kept.
    ssize_t receive(int fd, int flags);
    // Takes the next whole frame's contents into [*payload, *payload + *size).
    Next next(const uint8_t **payload, size_t *size);
    // Receives until a whole frame is buffered and takes it; false when the
    // peer closed, on a receive error or on an oversized frame.
    bool read_frame(int fd, const uint8_t **payload, size_t *size);
    // Drops every buffered byte.
    void clear() { begin_ = end_ = 0; }

private:
    std::vector<uint8_t> buffer_;
    size_t begin_ = 0, end_ = 0; // the unread bytes
};

} // namespace binderwire
