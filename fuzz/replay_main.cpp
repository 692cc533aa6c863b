// Runs a fuzz target's entry point once over every file of the folders (or files) given, so
// that the committed seed corpora replay as ordinary tests in any build, gcc and valgrind
// included. A broken promise aborts, as it does under libFuzzer.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

bool replay_file(const std::string &path) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    std::vector<uint8_t> bytes;
    uint8_t buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    std::fclose(f);
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    size_t replayed = 0;
    for (int i = 1; i < argc; ++i) {
        struct stat st;
        if (stat(argv[i], &st) != 0) {
            std::fprintf(stderr, "replay: cannot open %s\n", argv[i]);
            return 2;
        }
        if (!S_ISDIR(st.st_mode)) {
            replayed += replay_file(argv[i]) ? 1 : 0;
            continue;
        }
        DIR *dir = opendir(argv[i]);
        if (dir == nullptr) return 2;
        while (const dirent *e = readdir(dir)) {
            if (e->d_name[0] == '.') continue;
            if (!replay_file(std::string(argv[i]) + "/" + e->d_name)) return 2;
            ++replayed;
        }
        closedir(dir);
    }
    std::printf("replayed %zu inputs\n", replayed);
    return replayed == 0 ? 2 : 0;
}
