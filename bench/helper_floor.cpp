// Does nothing but wait, linked with exactly what the helper links: the resident memory
// it shows is what the shared libraries alone cost, the floor the helper is measured
// against.
#include <unistd.h>

int main() {
    for (;;) ::pause();
}
