// placeholder until the tool lands
#include <cstdio>
int main() { std::puts("ulc"); return 0; }
