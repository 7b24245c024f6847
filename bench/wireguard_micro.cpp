// Encapsulation and decapsulation of one data packet against the raw cost of
// libgcrypt's ChaCha20-Poly1305 on the same sizes. Ends with the ratios as
// name=value lines.
#include "crypto/gcrypt_init.h"
#include "fastest_run_reporter.h"
#include "wireguard/peer.h"

#include <benchmark/benchmark.h>
#include <gcrypt.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace qirv::wireguard {
namespace {

// Has to match the Arg lists at the registrations below: print_ratios builds run names from these
// sizes, and one that was never run prints 0.000.
constexpr int SIZES[] = {64, 512, 1420};

// Fills in only the version, the header length of five words and the big-endian total length: 1420
// is 0x058c, so bytes 2 and 3 become 05 and 8c. The other bytes, checksum included, stay 0xab.
// BM_Decapsulate relies on the result being recognised as IPv4. Needs len of at least 4.
std::vector<std::uint8_t> ipv4_packet(std::size_t len) {
    std::vector<std::uint8_t> p(len, 0xab);
    p[0] = 0x45;
    p[2] = std::uint8_t(len >> 8);
    p[3] = std::uint8_t(len);
    return p;
}

// Two engines with a completed handshake, on the real clocks.
struct Pair {
    std::unique_ptr<Tunnel> a, b;
    // Room for the largest packet measured, 1420 bytes, plus the tunnel's framing.
    std::vector<std::uint8_t> buf_a = std::vector<std::uint8_t>(2048), buf_b = std::vector<std::uint8_t>(2048);

    // Runs the handshake in memory: a initiates, b responds, and a's answer to the response is a
    // keepalive. That last message matters, because a WireGuard responder treats the session as
    // confirmed only after the initiator's first transport message. It has no payload, hence Done;
    // any other result aborts, since the timings would mean nothing. Each engine writes to its own
    // buffer and so doesn't overwrite the message it is reading.
    Pair() {
        const Key ka = generate_private_key(), kb = generate_private_key();
        a = Tunnel::create({ka, public_key(kb), {}, {}, 1});
        b = Tunnel::create({kb, public_key(ka), {}, {}, 2});
        auto init = a->format_handshake_initiation(buf_a, false);
        auto resp = b->decapsulate(init.packet, buf_b);
        auto keepalive = a->decapsulate(resp.packet, buf_a);
        if (b->decapsulate(keepalive.packet, buf_b).kind != Output::Kind::Done) std::abort();
    }
};

// Seals the same packet again and again over one session; a's buffer is reused for each datagram.
void BM_Encapsulate(benchmark::State& state) {
    Pair pair;
    const auto packet = ipv4_packet(std::size_t(state.range(0)));
    for (auto _ : state) {
        Output o = pair.a->encapsulate(packet, pair.buf_a);
        benchmark::DoNotOptimize(o.packet.data());
    }
    // Counts the inner packet only, as BM_RawSeal does, so the two throughputs compare directly.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Decapsulate(benchmark::State& state) {
    Pair pair;
    const auto packet = ipv4_packet(std::size_t(state.range(0)));
    // Each datagram opens once (the replay window), so batches are sealed
    // ahead, outside the timing.
    constexpr std::size_t BATCH = 1024;
    std::vector<std::vector<std::uint8_t>> batch(BATCH);
    // Forces a refill on the first iteration.
    std::size_t next = BATCH;
    for (auto _ : state) {
        if (next == BATCH) {
            state.PauseTiming();
            for (auto& d : batch) {
                Output o = pair.a->encapsulate(packet, pair.buf_a);
                // Copied out, because the next encapsulate writes to the same buffer.
                d.assign(o.packet.begin(), o.packet.end());
            }
            next = 0;
            state.ResumeTiming();
        }
        Output o = pair.b->decapsulate(batch[next++], pair.buf_b);
        // Shows that the datagram was really opened to an IPv4 packet; a rejected one would be
        // quick and flatter the result.
        if (o.kind != Output::Kind::WriteToTunnelV4) state.SkipWithError("decapsulate failed");
        benchmark::DoNotOptimize(o.packet.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The floor: one keyed handle, nonce set per message, in place, no framing.
struct RawCipher {
    gcry_cipher_hd_t h = nullptr;
    RawCipher() {
        // libgcrypt has to be initialised before the first cipher call.
        crypto::ensure_gcrypt();
        const Key key = generate_private_key();
        gcry_cipher_open(&h, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305, 0);
        gcry_cipher_setkey(h, key.data(), key.size());
    }
    ~RawCipher() { gcry_cipher_close(h); }
};

void BM_RawSeal(benchmark::State& state) {
    RawCipher c;
    // The extra 16 bytes hold the Poly1305 tag behind the ciphertext.
    std::vector<std::uint8_t> buf(std::size_t(state.range(0)) + 16, 0xab);
    const std::size_t n = std::size_t(state.range(0));
    std::uint8_t nonce[12] = {};
    std::uint64_t counter = 0;
    for (auto _ : state) {
        // Four zero bytes and then a 64-bit counter, the nonce layout of WireGuard's data
        // messages.
        std::memcpy(nonce + 4, &counter, 8);
        ++counter;
        gcry_cipher_setiv(c.h, nonce, sizeof nonce);
        gcry_cipher_encrypt(c.h, buf.data(), n, nullptr, 0);
        // The tag covers what has been encrypted, so it can be read only after the encrypt call.
        gcry_cipher_gettag(c.h, buf.data() + n, 16);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The bare cipher has no replay window, so a single sealed message can be opened in each
// iteration. Decryption goes to a separate buffer to keep that message intact.
void BM_RawOpen(benchmark::State& state) {
    RawCipher c;
    const std::size_t n = std::size_t(state.range(0));
    std::vector<std::uint8_t> sealed(n + 16, 0xab), plain(n);
    const std::uint8_t nonce[12] = {};
    gcry_cipher_setiv(c.h, nonce, sizeof nonce);
    gcry_cipher_encrypt(c.h, sealed.data(), n, nullptr, 0);
    gcry_cipher_gettag(c.h, sealed.data() + n, 16);
    for (auto _ : state) {
        gcry_cipher_setiv(c.h, nonce, sizeof nonce);
        gcry_cipher_decrypt(c.h, plain.data(), n, sealed.data(), n);
        // Checking the tag is part of the cost of opening, so it stays inside the timed loop,
        // after the decryption it depends on.
        if (gcry_cipher_checktag(c.h, sealed.data() + n, 16) != 0) state.SkipWithError("tag");
        benchmark::DoNotOptimize(plain.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_RawSeal)->Arg(64)->Arg(512)->Arg(1420);
BENCHMARK(BM_Encapsulate)->Arg(64)->Arg(512)->Arg(1420);
BENCHMARK(BM_RawOpen)->Arg(64)->Arg(512)->Arg(1420);
BENCHMARK(BM_Decapsulate)->Arg(64)->Arg(512)->Arg(1420);

void print_ratios(const bench::FastestRunReporter& reporter) {
    for (int size : SIZES) {
        const std::string arg = "/" + std::to_string(size);
        std::printf("encap_ratio_%d=%.3f\n", size, reporter.ratio("BM_Encapsulate" + arg, "BM_RawSeal" + arg));
        std::printf("decap_ratio_%d=%.3f\n", size, reporter.ratio("BM_Decapsulate" + arg, "BM_RawOpen" + arg));
    }
}

}  // namespace
}  // namespace qirv::wireguard

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    qirv::bench::FastestRunReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // Comes after the run, which is what fills the reporter.
    qirv::wireguard::print_ratios(reporter);
    return 0;
}
