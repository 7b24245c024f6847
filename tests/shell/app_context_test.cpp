/*
 * Compares the generated application context with literal values: names, the one window, the
 * package version and the sizes of the permission tables. It also checks the embedded icon against
 * its source file and the version parser against good and malformed texts.
 */
#include "shell/app_context.h"
#include "test_paths.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace qirv::shell {
namespace {

TEST(AppContext, FixedValues) {
    auto ctx = generate_app_context(generated::embedded_assets());
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->config.product_name, "Qirv");
    EXPECT_EQ(ctx->config.identifier, "com.qirv.app");
    ASSERT_EQ(ctx->config.windows.size(), 1u);
    const auto& w = ctx->config.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.title, "Qirv");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.width, 800);
    EXPECT_EQ(w.height, 600);
    EXPECT_FALSE(w.resizable);
    EXPECT_TRUE(w.maximizable && w.minimizable && w.closable);
    EXPECT_FALSE(w.incognito);
    EXPECT_FALSE(w.devtools);
    EXPECT_EQ(ctx->package_info.name, "Qirv");
    EXPECT_EQ(ctx->package_info.version, (SemVer{0, 1, 0, "", ""}));
    EXPECT_EQ(ctx->package_info.crate_name, "qirv");
    EXPECT_EQ(ctx->config.external_bins,
              (std::vector<std::string>{"binaries/qirvvpnd", "binaries/openvpn", "binaries/openconnect"}));
    // The same 13 manifests and 96 keys are counted in the access list tests, so a change of
    // grants touches both places.
    EXPECT_EQ(ctx->manifests.size(), 13u);
    EXPECT_EQ(ctx->access_list.allowed.size(), 96u);
}

TEST(AppContext, DefaultWindowIconIsTheFirstIconImage) {
    auto icon = default_window_icon_rgba();
    // 32 x 32 pixels at 4 bytes each make 4096.
    ASSERT_EQ(icon.size(), 4096u);
    std::ifstream f(std::string(qirv::test_data_dir()) + "/../../../assets/icons/icon-32x32.rgba", std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(f)), {});
    // A file that cannot be opened reads as empty and stops here, before std::equal reads 4096
    // bytes from it.
    ASSERT_EQ(raw.size(), 4096u);
    EXPECT_TRUE(std::equal(icon.begin(), icon.end(), reinterpret_cast<const std::uint8_t*>(raw.data())));
}

TEST(AppContext, SemanticVersions) {
    EXPECT_EQ(parse_semver("0.1.0"), (SemVer{0, 1, 0, "", ""}));
    EXPECT_EQ(parse_semver("1.2.3-rc.1+b5"), (SemVer{1, 2, 3, "rc.1", "b5"}));
    // Among these, "01.2.3" fails for its leading zero, "1.2.3-" for an empty pre-release part and
    // "1..3" for an empty number.
    for (const char* bad : {"0.1", "1", "", "01.2.3", "1.2.3.4", "a.b.c", "1.2.3-", "1..3"})
        EXPECT_FALSE(parse_semver(bad)) << bad;
}

}  // namespace
}  // namespace qirv::shell
