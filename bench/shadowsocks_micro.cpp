// Shadowsocks TCP chunks: sealing (length block and payload, two AEAD
// operations) and opening through the decoder, per method, beside one raw
// AEAD seal of the same payload. Ends with the ratios as name=value lines.
#include "fastest_run_reporter.h"
#include "shadowsocks/codec.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace qirv::shadowsocks {
namespace {

// The position in this array is the first benchmark argument and shows up in the run names:
// "/1/1400" is aes_256_gcm with 1400-byte payloads. The loops in args and print_ratios stop at 3,
// so a method added here is neither run nor printed until both bounds grow.
const Method METHODS[] = {Method::aes_128_gcm, Method::aes_256_gcm, Method::chacha20_ietf_poly1305};
// Each size has to fit in a single chunk, because BM_OpenChunk steps through its stream by one
// CHUNK_OVERHEAD per payload.
constexpr int SIZES[] = {1400, 16383};

Method method_arg(const benchmark::State& state) { return METHODS[state.range(0)]; }

// The key and the encoder are set up before the loop, so only sealing is timed. One output buffer
// serves all iterations, which keeps allocation out of the figure.
void BM_SealChunk(benchmark::State& state) {
    const Method m = method_arg(state);
    const std::size_t n = std::size_t(state.range(1));
    const auto key = master_key("bench", key_size(m));
    TcpEncoder enc(m, key);
    const std::vector<std::uint8_t> plain(n, 0xab);
    // Sized before the first seal, whose output also carries the salt; BM_OpenChunk skips
    // key_size(m) bytes for it.
    std::vector<std::uint8_t> out(enc.sealed_size(n));
    for (auto _ : state) {
        benchmark::DoNotOptimize(enc.seal(plain, std::span(out)));
        benchmark::DoNotOptimize(out.data());
    }
    // Counts payload bytes only, so framing and tags lower the reported throughput instead of
    // adding to it.
    state.SetBytesProcessed(state.iterations() * state.range(1));
}

void BM_OpenChunk(benchmark::State& state) {
    const Method m = method_arg(state);
    const std::size_t n = std::size_t(state.range(1));
    const auto key = master_key("bench", key_size(m));
    // A stream's chunks open once each, in order: streams of BATCH chunks are
    // sealed ahead, outside the timing.
    constexpr std::size_t BATCH = 256;
    const std::vector<std::uint8_t> plain(n, 0xab);
    std::vector<std::uint8_t> stream, out;
    out.reserve(n);
    std::optional<TcpDecoder> dec;
    // Starting at BATCH makes the first iteration seal a stream before it opens anything.
    std::size_t next = BATCH, pos = 0;
    // After the salt, chunk i starts at key_size(m) + i * chunk.
    const std::size_t chunk = n + CHUNK_OVERHEAD;
    for (auto _ : state) {
        if (next == BATCH) {
            state.PauseTiming();
            TcpEncoder enc(m, key);
            stream.clear();
            for (std::size_t i = 0; i < BATCH; ++i) enc.seal(plain, stream);
            // A new stream brings a new salt and starts its nonces again, so the old decoder can't
            // continue with it.
            dec.emplace(m, key);
            out.clear();
            // The salt is fed while the clock is paused, so that each timed decode gets exactly
            // one whole chunk.
            if (!dec->decode(std::span(stream).first(key_size(m)), out)) state.SkipWithError("salt");
            pos = key_size(m);
            next = 0;
            state.ResumeTiming();
        }
        out.clear();
        // The size is checked as well, since a decoder still waiting for more bytes could succeed
        // without giving any payload.
        if (!dec->decode(std::span(stream).subspan(pos, chunk), out) || out.size() != n) state.SkipWithError("open");
        pos += chunk;
        ++next;
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(1));
}

// The floor: one AEAD seal of the payload, in place, no framing.
void BM_RawSeal(benchmark::State& state) {
    const Method m = method_arg(state);
    const std::size_t n = std::size_t(state.range(1));
    std::vector<std::uint8_t> key(key_size(m), 7), buf(n + TAG_SIZE, 0xab);
    Aead aead(m, key);
    for (auto _ : state) {
        // Encrypts the first n bytes in place and puts the tag in the TAG_SIZE bytes behind them.
        // Later iterations seal the previous ciphertext, which costs the same.
        aead.seal(std::span(buf.data(), n), std::span<std::uint8_t, TAG_SIZE>(buf.data() + n, TAG_SIZE));
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(1));
}

void args(benchmark::internal::Benchmark* b) {
    for (int m = 0; m < 3; ++m)
        for (int size : SIZES) b->Args({m, size});
}

// The function names become the run names that print_ratios looks up, so a rename has to be made
// in both places.
BENCHMARK(BM_RawSeal)->Apply(args);
BENCHMARK(BM_SealChunk)->Apply(args);
BENCHMARK(BM_OpenChunk)->Apply(args);

// Dashes become underscores to keep the output names plain: aes-128-gcm at 1400 bytes gives
// seal_ratio_aes_128_gcm_1400, from "BM_SealChunk/0/1400" over "BM_RawSeal/0/1400". A run left out
// by a filter prints 0.000.
void print_ratios(const bench::FastestRunReporter& reporter) {
    for (int m = 0; m < 3; ++m) {
        std::string name(method_name(METHODS[m]));
        for (char& c : name)
            if (c == '-') c = '_';
        for (int size : SIZES) {
            const std::string arg = "/" + std::to_string(m) + "/" + std::to_string(size);
            std::printf("seal_ratio_%s_%d=%.3f\n", name.c_str(), size,
                        reporter.ratio("BM_SealChunk" + arg, "BM_RawSeal" + arg));
            std::printf("open_ratio_%s_%d=%.3f\n", name.c_str(), size,
                        reporter.ratio("BM_OpenChunk" + arg, "BM_RawSeal" + arg));
        }
    }
}

}  // namespace
}  // namespace qirv::shadowsocks

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    qirv::bench::FastestRunReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    qirv::shadowsocks::print_ratios(reporter);
    return 0;
}
