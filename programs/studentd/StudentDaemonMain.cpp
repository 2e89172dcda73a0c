// kalvora-studentd: being written.
int main() { return 1; }
