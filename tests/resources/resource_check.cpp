// Reads back the resources of a program file: version numbers and texts, the
// icon group and the common-controls manifest. Exit 0 when all are as built.
//
//     qirv_resource_check.exe qirv.exe

#include <windows.h>

#include <cstdio>
#include <string>

namespace {

int failures = 0;

// Records a failure and carries on, so one run reports everything that differs; callers must
// therefore still guard any pointer they have just checked.
void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "FAIL: %s\n", what);
        ++failures;
    }
}

std::wstring version_text(const std::string& block, const wchar_t* name) {
    void* value = nullptr;
    UINT len = 0;
    std::wstring query = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
    // The value points into block, so it is copied out before returning. A missing entry gives an
    // empty text, which then fails the caller's comparison with the expected one.
    if (!VerQueryValueW(block.data(), query.c_str(), &value, &len) || !value) return {};
    return std::wstring(static_cast<const wchar_t*>(value));
}

#pragma pack(push, 2)
// Laid out as in the resource itself, hence the packing to 2 bytes: an entry takes 14 bytes, where
// default alignment would pad it to 16 and every entry after the first would be misread.
struct GroupIconEntry {
    BYTE width, height, colours, reserved;
    WORD planes, bit_count;
    DWORD bytes;
    WORD id;
};
// The header takes 6 bytes and the entries follow at once. The array is declared with one element
// but stands for count of them, so count has to bound any index.
struct GroupIconDir {
    WORD reserved, type, count;
    GroupIconEntry entries[1];
};
#pragma pack(pop)

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: qirv_resource_check <program.exe>\n");
        // Wrong usage exits with 2, apart from the 1 that means a resource differs.
        return 2;
    }
    const wchar_t* path = argv[1];
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeW(path, &handle);
    check(size > 0, "version resource present");
    if (size > 0) {
        std::string block(size, '\0');
        check(GetFileVersionInfoW(path, 0, size, block.data()), "version resource readable");
        VS_FIXEDFILEINFO* fixed = nullptr;
        UINT len = 0;
        check(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &len) && fixed,
              "fixed version info");
        if (fixed) {
            // MAKELONG takes the low word first: MAKELONG(1, 0) has 0 in the high word, the major
            // number, and 1 in the low word, the minor one, which reads as 0.1.
            check(fixed->dwFileVersionMS == MAKELONG(1, 0) && fixed->dwFileVersionLS == 0, "file version 0.1.0.0");
            check(fixed->dwProductVersionMS == MAKELONG(1, 0) && fixed->dwProductVersionLS == 0,
                  "product version 0.1.0.0");
        }
        check(version_text(block, L"FileVersion") == L"0.1.2", "FileVersion text 0.1.2");
        check(version_text(block, L"ProductVersion") == L"0.1.2", "ProductVersion text 0.1.2");
        check(version_text(block, L"ProductName") == L"Qirv", "ProductName Qirv");
        check(version_text(block, L"FileDescription") == L"Qirv", "FileDescription Qirv");
        check(version_text(block, L"CompanyName") == L"qirv", "CompanyName qirv");
    }

    // Mapped as data only: none of the program's code runs and its imports are not resolved.
    HMODULE mod = LoadLibraryExW(path, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    check(mod != nullptr, "program loads as a data file");
    if (mod) {
        HRSRC group = FindResourceW(mod, MAKEINTRESOURCEW(32512), MAKEINTRESOURCEW(14));  // RT_GROUP_ICON
        check(group != nullptr, "icon group 32512");
        if (group) {
            auto* dir = static_cast<const GroupIconDir*>(LockResource(LoadResource(mod, group)));
            const int sizes[] = {32, 16, 24, 48, 64, 256};
            check(dir && dir->count == 6, "six icon images");
            // Bounded twice: by 6 for the sizes array and by count for the entries present. A
            // group of 4 images fails the count check once, and then its 4 entries are still
            // compared.
            for (int i = 0; dir && i < 6 && i < dir->count; ++i) {
                // The width is a single byte and cannot hold 256, so the icon format stores that
                // size as 0.
                int w = dir->entries[i].width == 0 ? 256 : dir->entries[i].width;
                check(w == sizes[i], "icon image sizes 32, 16, 24, 48, 64, 256 in order");
                check(dir->entries[i].bit_count == 32, "32-bit icon images");
                HRSRC img = FindResourceW(mod, MAKEINTRESOURCEW(dir->entries[i].id), MAKEINTRESOURCEW(3));  // RT_ICON
                auto* bytes = img ? static_cast<const unsigned char*>(LockResource(LoadResource(mod, img))) : nullptr;
                check(bytes && bytes[0] == 0x89 && bytes[1] == 'P' && bytes[2] == 'N' && bytes[3] == 'G',
                      "icon images stored as PNG");
            }
        }
        HRSRC manifest = FindResourceW(mod, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
        check(manifest != nullptr, "application manifest");
        if (manifest) {
            auto* text = static_cast<const char*>(LockResource(LoadResource(mod, manifest)));
            // A resource has no terminating NUL, so the length must come from SizeofResource().
            std::string m(text, SizeofResource(mod, manifest));
            check(m.find("Microsoft.Windows.Common-Controls") != std::string::npos &&
                      m.find("version=\"6.0.0.0\"") != std::string::npos,
                  "common controls 6.0.0.0 in the manifest");
        }
        // Comes last, since the icon and manifest pointers lead into the mapped file and die with
        // it.
        FreeLibrary(mod);
    }
    if (failures == 0) std::printf("resources of %ls as built\n", path);
    return failures == 0 ? 0 : 1;
}
