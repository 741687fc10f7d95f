// Wiring only: the command-line grammar lands with the cli module.
int main() { return 0; }
