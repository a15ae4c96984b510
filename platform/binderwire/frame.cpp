// Encoding, decoding, sending and receiving the host transport's frames.

#include "frame.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>

#include "byte_order.h"

namespace binderwire {

// Turns requests and replies into frames, a byte count followed by fixed fields and data, and
// takes them apart again. The count leaves out its own bytes. On the way in,
// FrameReader::receive() adds socket bytes to a buffer, next() cuts whole frames from it, and
// parse_request() or parse_reply() splits a payload. Payloads and the data pointers parsed from
// them point into that buffer, so they hold only until the next receive().
void put_request_header(uint8_t (&out)[kRequestHeaderBytes], uint32_t handle, uint32_t code,
                        uint32_t flags, size_t data_size) {
    put_u32(out, static_cast<uint32_t>(kRequestHeaderBytes - kCountBytes + data_size));
    put_u32(out + 4, handle);
    put_u32(out + 8, code);
    put_u32(out + 12, flags);
}

void put_reply_header(uint8_t (&out)[kReplyHeaderBytes], int32_t status, size_t data_size) {
    put_u32(out, static_cast<uint32_t>(kReplyHeaderBytes - kCountBytes + data_size));
    put_u32(out + 4, static_cast<uint32_t>(status));
}

bool parse_request(const uint8_t *payload, size_t size, Request *out) {
    constexpr size_t kFields = kRequestHeaderBytes - kCountBytes;
    // Checked before any field is read; a payload of exactly the fields is valid and has no data.
    if (size < kFields) return false;
    out->handle = get_u32(payload);
    out->code = get_u32(payload + 4);
    out->flags = get_u32(payload + 8);
    out->data = payload + kFields;
    out->size = size - kFields;
    return true;
}

bool parse_reply(const uint8_t *payload, size_t size, Reply *out) {
    constexpr size_t kFields = kReplyHeaderBytes - kCountBytes;
    if (size < kFields) return false;
    out->status = static_cast<int32_t>(get_u32(payload));
    out->data = payload + kFields;
    out->size = size - kFields;
    return true;
}

bool send_frame(int fd, const uint8_t *head, size_t head_size, const uint8_t *data,
                size_t data_size) {
    iovec parts[2] = {{const_cast<uint8_t *>(head), head_size},
                      {const_cast<uint8_t *>(data), data_size}};
    msghdr message = {};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    while (parts[0].iov_len + parts[1].iov_len > 0) {
        // MSG_NOSIGNAL makes a closed peer an EPIPE error here instead of a SIGPIPE that could end
        // the process.
        ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        // A short send is taken off the head first, then the data. With 8 and 10 bytes to send and
        // 11 sent, the head drops to 0 and the data to 7, which the next round sends.
        size_t left = static_cast<size_t>(sent);
        for (iovec &part : parts) {
            size_t step = std::min(left, part.iov_len);
            part.iov_base = static_cast<uint8_t *>(part.iov_base) + step;
            part.iov_len -= step;
            left -= step;
        }
    }
    return true;
}

// Its only possible exception, bad_alloc for 64 KiB, would leave no caller
// able to go on anyway.
FrameReader::FrameReader(size_t capacity) : buffer_(capacity) {}

// Call this once next() has returned kPartial. The frame is then incomplete and recv has at least
// one byte of room; with none it would return 0, just as for a closed connection.
ssize_t FrameReader::receive(int fd, int flags) {
    // Room for the whole frame that the unread bytes start (or for its byte
    // count), so that a frame usually takes a single recv whatever its size.
    size_t want = kCountBytes;
    if (end_ - begin_ >= kCountBytes) {
        uint32_t count = get_u32(buffer_.data() + begin_);
        // A count over the limit does not enlarge the buffer; next() reports it as kOversized.
        if (count <= kMaxFrameBytes) want += count;
    }
    // Unread bytes move to the front only when the tail is too short, and the buffer grows only if
    // that is not enough. In a buffer of 100 with begin_ at 90, a frame needing 54 is moved but
    // nothing is resized.
    if (buffer_.size() - begin_ < want) {
        memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
        if (buffer_.size() < want) buffer_.resize(want);
    }
    ssize_t got = recv(fd, buffer_.data() + end_, buffer_.size() - end_, flags);
    if (got > 0) end_ += static_cast<size_t>(got);
    return got;
}

FrameReader::Next FrameReader::next(const uint8_t **payload, size_t *size) {
    if (end_ - begin_ < kCountBytes) return Next::kPartial;
    uint32_t count = get_u32(buffer_.data() + begin_);
    if (count > kMaxFrameBytes) return Next::kOversized;
    // Subtracting from the bytes held cannot wrap, as the first check found at least kCountBytes.
    if (end_ - begin_ - kCountBytes < count) return Next::kPartial;
    // Pointer arithmetic, not operator[]: an empty frame may end the buffer.
    *payload = buffer_.data() + begin_ + kCountBytes;
    *size = count;
    begin_ += kCountBytes + count;
    // Only the positions are reset; the bytes stay, so *payload is still good.
    if (begin_ == end_) begin_ = end_ = 0;
    return Next::kFrame;
}

bool FrameReader::read_frame(int fd, const uint8_t **payload, size_t *size) {
    for (;;) {
        // Looks in the buffer before the socket, as an earlier recv may have brought several
        // frames; waiting first could block with a frame at hand.
        Next found = next(payload, size);
        if (found != Next::kPartial) return found == Next::kFrame;
        ssize_t got = receive(fd, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
    }
}

} // namespace binderwire
