// Stands in for netsh.exe in the package test's wine prefix: wine's own
// answers every command with exit 0 and does nothing, so nothing would show
// what a lift ran. This one appends each command line to
// C:\qirv-package-test\netsh-calls.txt (one line, arguments separated by
// tabs) and exits 0 as wine's does.

#include <cstdio>

int main(int argc, char** argv) {
    std::FILE* calls = std::fopen("C:\\qirv-package-test\\netsh-calls.txt", "ab");
    if (!calls) return 3;
    for (int i = 1; i < argc; ++i) std::fprintf(calls, "%s%s", i > 1 ? "\t" : "", argv[i]);
    std::fputs("\n", calls);
    std::fclose(calls);
    return 0;
}
