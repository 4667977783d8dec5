// A child for the harness's own test: exits cleanly, or with a heap
// use-after-free that AddressSanitizer reports.
#include <cstring>

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "use-after-free") == 0) {
        // Read back through a volatile pointer: the compiler cannot see that
        // it is the freed one (and would refuse to build the plain form).
        int* volatile stale = new int(7);
        delete stale;
        return *stale;
    }
    return 0;
}
