/*
 * Frames and unframes Shadowsocks AEAD traffic in memory, with no I/O. For a TCP direction, the
 * encoder sends its salt once and then cuts plaintext into sealed chunks, while the decoder is a
 * state machine that gathers salt, length block and payload from input split anywhere. Both derive
 * a subkey from master key and salt, then rely on a nonce counter that moves once per seal or
 * open, so chunks must be handled strictly in stream order. The UDP codec instead rekeys its one
 * cipher for each datagram, so datagrams are independent of each other.
 */
#include "shadowsocks/codec.h"

#include "crypto/wipe.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace qirv::shadowsocks {
namespace {

constexpr std::size_t LENGTH_BLOCK = 2 + TAG_SIZE;

// The salt is as long as the key for each method. The local subkey can be wiped once the cipher
// has been keyed with it.
Aead keyed_aead(Method m, Bytes master, Bytes salt) {
    std::array<std::uint8_t, MAX_SALT_SIZE> subkey{};
    const std::size_t n = key_size(m);
    session_subkey(master, salt, std::span(subkey.data(), n));
    Aead aead(m, std::span<const std::uint8_t>(subkey.data(), n));
    crypto::wipe(subkey.data(), subkey.size());
    return aead;
}

// Nothing here checks bounds: the caller must know that TAG_SIZE bytes follow `p`.
std::span<std::uint8_t, TAG_SIZE> tag_at(std::uint8_t* p) { return std::span<std::uint8_t, TAG_SIZE>(p, TAG_SIZE); }
std::span<const std::uint8_t, TAG_SIZE> ctag_at(const std::uint8_t* p) {
    return std::span<const std::uint8_t, TAG_SIZE>(p, TAG_SIZE);
}

}  // namespace

// --- TCP, sending side ---

TcpEncoder::TcpEncoder(Method m, Bytes master_key) : salt_size_(key_size(m)) {
    // A new salt gives a new subkey, which is what allows the nonce counter to start from zero on
    // each stream.
    random_bytes(std::span(salt_.data(), salt_size_));
    aead_ = keyed_aead(m, master_key, std::span<const std::uint8_t>(salt_.data(), salt_size_));
}

TcpEncoder::TcpEncoder(Method m, Bytes master_key, Bytes salt) : salt_size_(key_size(m)) {
    std::copy_n(salt.begin(), std::min(salt.size(), salt_size_), salt_.begin());
    aead_ = keyed_aead(m, master_key, std::span<const std::uint8_t>(salt_.data(), salt_size_));
}

// Rounds up to whole chunks. With a 32-byte salt still unsent, 20000 bytes need 2 chunks: 32 +
// 20000 + 2 * 34 = 20100. The result depends on salt_sent_, so ask before calling seal(), not
// after.
std::size_t TcpEncoder::sealed_size(std::size_t n) const {
    const std::size_t chunks = (n + MAX_CHUNK_PAYLOAD - 1) / MAX_CHUNK_PAYLOAD;
    return (salt_sent_ ? 0 : salt_size_) + n + chunks * CHUNK_OVERHEAD;
}

std::size_t TcpEncoder::seal(Bytes plain, std::span<std::uint8_t> out) {
    std::uint8_t* p = out.data();
    if (!salt_sent_) {
        std::memcpy(p, salt_.data(), salt_size_);
        p += salt_size_;
        salt_sent_ = true;
    }
    while (!plain.empty()) {
        // 20000 bytes become chunks of 16383 and 3617; the second has the length bytes 0x0E 0x21.
        const std::size_t n = std::min(plain.size(), MAX_CHUNK_PAYLOAD);
        p[0] = std::uint8_t(n >> 8);
        p[1] = std::uint8_t(n);
        // Length and payload are sealed separately and use up two nonces, in the order in which
        // the decoder opens them.
        aead_.seal(std::span(p, 2), tag_at(p + 2));
        p += LENGTH_BLOCK;
        std::memcpy(p, plain.data(), n);
        aead_.seal(std::span(p, n), tag_at(p + n));
        p += n + TAG_SIZE;
        plain = plain.subspan(n);
    }
    return static_cast<std::size_t>(p - out.data());
}

// Shares the nonce counter with seal(), so chunks from both must reach the wire in the order they
// were sealed. It neither writes the salt nor checks for it. For n = 100 the payload lies at
// offset 18, its tag at 118, and the result is 134.
std::size_t TcpEncoder::seal_in_place(std::span<std::uint8_t> frame, std::size_t n) {
    std::uint8_t* p = frame.data();
    p[0] = std::uint8_t(n >> 8);
    p[1] = std::uint8_t(n);
    aead_.seal(std::span(p, 2), tag_at(p + 2));
    aead_.seal(std::span(p + LENGTH_BLOCK, n), tag_at(p + LENGTH_BLOCK + n));
    return n + CHUNK_OVERHEAD;
}

// `plain` must not point into `out`, because the resize may move the buffer.
void TcpEncoder::seal(Bytes plain, std::vector<std::uint8_t>& out) {
    const std::size_t base = out.size();
    out.resize(base + sealed_size(plain.size()));
    out.resize(base + seal(plain, std::span(out).subspan(base)));
}

// --- TCP, receiving side ---

TcpDecoder::TcpDecoder(Method m, Bytes master_key)
    : method_(m), master_(master_key), need_(key_size(m)) {
    // Room for the largest part, a full payload and its tag; collect() copies without a bounds
    // check and relies on it.
    part_.resize(MAX_CHUNK_PAYLOAD + TAG_SIZE);
}

// Failure is final: no phase leads out of `failed`, so the master key is no longer needed and is
// wiped at once.
Result<void> TcpDecoder::fail(std::string message) {
    phase_ = Phase::failed;
    master_.wipe();
    return err(std::move(message));
}

Result<void> TcpDecoder::open_length() {
    if (!aead_.open(std::span(part_.data(), 2), ctag_at(part_.data() + 2)))
        return fail("Shadowsocks stream: authentication failed (wrong password or method, or altered data)");
    payload_ = std::size_t(part_[0]) << 8 | part_[1];
    // The upper limit also keeps payload_ + TAG_SIZE within part_. Zero is refused, and seal()
    // never produces such a chunk.
    if (payload_ == 0 || payload_ > MAX_CHUNK_PAYLOAD)
        return fail(fmt::format("Shadowsocks stream: invalid chunk length {}", payload_));
    return ok();
}

// Consumes at most need_ bytes and leaves the rest in `in`. If 5 bytes arrive of an 18-byte length
// block, have_ becomes 5, need_ 13, and the next call carries on from there.
bool TcpDecoder::collect(Bytes& in) {
    const std::size_t n = std::min(need_, in.size());
    std::memcpy(part_.data() + have_, in.data(), n);
    have_ += n;
    need_ -= n;
    in = in.subspan(n);
    return need_ == 0;
}

// Each pass either finishes one part or uses up the input. Chunks completed before a failure in
// the same call stay in `out`.
Result<void> TcpDecoder::decode(Bytes in, std::vector<std::uint8_t>& out) {
    while (!in.empty()) {
        switch (phase_) {
        case Phase::failed:
            return err("Shadowsocks stream: already failed");
        case Phase::salt:
        case Phase::length: {
            if (!collect(in)) break;
            if (phase_ == Phase::salt) {
                // The part is whole, so have_ equals the salt size here.
                aead_ = keyed_aead(method_, master_.bytes(), std::span<const std::uint8_t>(part_.data(), have_));
            } else {
                QIRV_TRY_VOID(open_length());
            }
            phase_ = phase_ == Phase::salt ? Phase::length : Phase::payload;
            have_ = 0;
            // phase_ is already the next phase at this point, and payload_ was set by
            // open_length().
            need_ = phase_ == Phase::length ? LENGTH_BLOCK : payload_ + TAG_SIZE;
            break;
        }
        case Phase::payload: {
            // Only possible when nothing of this payload has been collected yet; otherwise its
            // start already lies in part_.
            if (have_ == 0 && in.size() >= need_) {
                // The whole chunk is here: open it straight into `out`.
                const std::size_t base = out.size();
                out.insert(out.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(payload_));
                if (!aead_.open(std::span(out.data() + base, payload_), ctag_at(in.data() + payload_))) {
                    // Decryption has already overwritten these bytes, so they are taken back
                    // before the caller can see unauthenticated plaintext.
                    out.resize(base);
                    return fail("Shadowsocks stream: authentication failed (altered data)");
                }
                in = in.subspan(need_);
            } else {
                if (!collect(in)) break;
                if (!aead_.open(std::span(part_.data(), payload_), ctag_at(part_.data() + payload_)))
                    return fail("Shadowsocks stream: authentication failed (altered data)");
                out.insert(out.end(), part_.begin(), part_.begin() + static_cast<std::ptrdiff_t>(payload_));
            }
            phase_ = Phase::length;
            have_ = 0;
            need_ = LENGTH_BLOCK;
            break;
        }
        }
    }
    // Reached in the failed phase only when `in` was empty, since the loop reports it otherwise.
    if (phase_ == Phase::failed) return err("Shadowsocks stream: already failed");
    return ok();
}

Result<void> TcpDecoder::finish() const {
    if (phase_ == Phase::failed) return err("Shadowsocks stream: already failed");
    // A payload phase with have_ == 0 is still a cut: the length was read but its payload never
    // came.
    if (have_ == 0 && (phase_ == Phase::salt || phase_ == Phase::length)) return ok();
    return err("Shadowsocks stream: the server closed inside a chunk");
}

// --- UDP ---

UdpCodec::UdpCodec(Method m, Bytes master_key) : method_(m), master_(master_key) {}

std::size_t UdpCodec::sealed_size(const Target& dest, std::size_t payload) const {
    return key_size(method_) + address_size(dest) + payload + TAG_SIZE;
}

Result<std::size_t> UdpCodec::seal(const Target& dest, Bytes payload, std::span<std::uint8_t> out) {
    std::array<std::uint8_t, MAX_SALT_SIZE> salt;
    // Only the first key_size() bytes are filled, and only those are passed on.
    random_bytes(std::span(salt.data(), key_size(method_)));
    return seal(dest, payload, std::span<const std::uint8_t>(salt.data(), key_size(method_)), out);
}

// Address and payload are laid out as plaintext behind the salt, then sealed together in place.
// `salt` must hold at least key_size() bytes.
Result<std::size_t> UdpCodec::seal(const Target& dest, Bytes payload, Bytes salt, std::span<std::uint8_t> out) {
    const std::size_t salt_size = key_size(method_);
    const std::size_t total = sealed_size(dest, payload.size());
    if (out.size() < total) return err(fmt::format("datagram of {} bytes does not fit {} bytes", total, out.size()));
    std::copy_n(salt.begin(), salt_size, out.begin());
    QIRV_TRY(std::size_t header, write_address(dest, out.subspan(salt_size)));
    // An empty payload may have a null pointer, which memcpy must not be given.
    if (!payload.empty()) std::memcpy(out.data() + salt_size + header, payload.data(), payload.size());
    key_for(salt.first(salt_size));
    const std::size_t sealed = header + payload.size();
    aead_.seal(out.subspan(salt_size, sealed), tag_at(out.data() + salt_size + sealed));
    return total;
}

// Opens a cipher handle on first use and rekeys it afterwards. Either way the nonce returns to
// zero, so seal() and open() can alternate on the one cipher but must not overlap.
void UdpCodec::key_for(Bytes salt) {
    const std::size_t n = key_size(method_);
    std::array<std::uint8_t, MAX_SALT_SIZE> subkey{};
    session_subkey(master_.bytes(), salt, std::span(subkey.data(), n));
    if (!aead_.keyed())
        aead_ = Aead(method_, std::span<const std::uint8_t>(subkey.data(), n));
    else
        aead_.rekey(std::span<const std::uint8_t>(subkey.data(), n));
    crypto::wipe(subkey.data(), subkey.size());
}

Result<UdpCodec::Opened> UdpCodec::open(std::span<std::uint8_t> packet) {
    const std::size_t salt_size = key_size(method_);
    // Keeps the subtraction below from wrapping and leaves at least one body byte; with a 32-byte
    // salt the minimum is 49.
    if (packet.size() < salt_size + TAG_SIZE + 1) return err("datagram too short");
    key_for(packet.first(salt_size));
    auto body = packet.subspan(salt_size, packet.size() - salt_size - TAG_SIZE);
    if (!aead_.open(body, ctag_at(packet.data() + packet.size() - TAG_SIZE)))
        return err("datagram authentication failed");
    // The address is parsed only after the tag has matched. The payload returned points into
    // `packet`, which must outlive it.
    QIRV_TRY(auto address, read_address(body));
    return Opened{std::move(address.first), body.subspan(address.second)};
}

}  // namespace qirv::shadowsocks
