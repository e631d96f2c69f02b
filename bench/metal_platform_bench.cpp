// Filled in by the next commit.
int main() { return 0; }
