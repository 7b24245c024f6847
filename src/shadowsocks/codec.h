#pragma once
// Shadowsocks AEAD framing without I/O.
//
// TCP, each direction: [salt][chunk]... where a chunk is the sealed 2-byte
// big-endian payload length (1..0x3FFF) and its tag, then the sealed payload
// and its tag; one subkey and nonce counter per direction.
// UDP: each datagram is [salt][sealed(address + payload)][tag] with a fresh
// salt, so a fresh subkey, and the nonce at zero.
//
//     TcpEncoder enc(method, key);        // random salt
//     enc.seal(plain, wire);               // appends salt (first time) and chunks
//     TcpDecoder dec(method, key);
//     dec.decode(received, plain_out);     // any split of the input; appends whole chunks only

#include "core/result.h"
#include "shadowsocks/address.h"
#include "shadowsocks/crypto.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qirv::shadowsocks {

inline constexpr std::size_t MAX_CHUNK_PAYLOAD = 0x3FFF;
inline constexpr std::size_t CHUNK_OVERHEAD = 2 + TAG_SIZE + TAG_SIZE;
// What precedes a chunk's payload: the sealed length and its tag.
inline constexpr std::size_t CHUNK_HEAD = 2 + TAG_SIZE;

class TcpEncoder {
public:
    // A fresh random salt.
    TcpEncoder(Method m, Bytes master_key);
    // The given salt (key_size(m) bytes); for known-answer tests only.
    TcpEncoder(Method m, Bytes master_key, Bytes salt);

    // The bytes that seal() writes for `n` plaintext bytes.
    std::size_t sealed_size(std::size_t n) const;
    // Writes the salt (on the first call) and the chunks carrying `plain`
    // into `out`, which holds at least sealed_size(plain.size()); yields the
    // bytes written. Empty `plain` writes at most the salt.
    std::size_t seal(Bytes plain, std::span<std::uint8_t> out);
    // The same, appended to `out`.
    void seal(Bytes plain, std::vector<std::uint8_t>& out);
    // One chunk sealed where it lies, once the salt has gone out: `frame`
    // holds CHUNK_HEAD bytes of room, the `n` plaintext bytes
    // (1..MAX_CHUNK_PAYLOAD) and TAG_SIZE bytes of room; yields the chunk's
    // size, n + CHUNK_OVERHEAD.
    std::size_t seal_in_place(std::span<std::uint8_t> frame, std::size_t n);
    bool salt_sent() const { return salt_sent_; }

private:
    std::size_t salt_size_;
    std::array<std::uint8_t, MAX_SALT_SIZE> salt_{};
    bool salt_sent_ = false;
    Aead aead_;
};

class TcpDecoder {
public:
    TcpDecoder(Method m, Bytes master_key);

    // Takes all of `in` and appends the plaintext of every chunk completed to
    // `out`; a chunk split across calls is held back until it is whole and
    // authentic. Fails on a wrong tag or an invalid length, and for good:
    // the stream cannot be trusted after that.
    Result<void> decode(Bytes in, std::vector<std::uint8_t>& out);
    // The stream may end here: nothing read yet or between two chunks.
    Result<void> finish() const;

private:
    enum class Phase { salt, length, payload, failed };

    // Moves input into the part being collected; true when it is whole.
    bool collect(Bytes& in);
    Result<void> fail(std::string message);
    Result<void> open_length();

    Method method_;
    SecretBytes master_;
    Phase phase_ = Phase::salt;
    std::size_t need_;     // bytes of the current part still missing
    std::size_t payload_;  // the current chunk's payload length
    std::vector<std::uint8_t> part_;  // the part being collected (salt, length block or payload + tag)
    std::size_t have_ = 0;
    Aead aead_;
};

class UdpCodec {
public:
    UdpCodec(Method m, Bytes master_key);

    std::size_t sealed_size(const Target& dest, std::size_t payload) const;
    // One datagram to `dest` with a fresh random salt into `out`; yields its
    // length. Fails when the target cannot be written or `out` is too small.
    Result<std::size_t> seal(const Target& dest, Bytes payload, std::span<std::uint8_t> out);
    // With a given salt; for known-answer tests only.
    Result<std::size_t> seal(const Target& dest, Bytes payload, Bytes salt, std::span<std::uint8_t> out);

    struct Opened {
        Target source;
        std::span<std::uint8_t> payload;  // inside the packet
    };
    // Opens a datagram in place. Fails with "datagram too short",
    // "datagram authentication failed" or an address failure.
    Result<Opened> open(std::span<std::uint8_t> packet);

private:
    // Keys the cipher for one datagram's salt.
    void key_for(Bytes salt);

    Method method_;
    SecretBytes master_;
    Aead aead_;
};

}  // namespace qirv::shadowsocks
