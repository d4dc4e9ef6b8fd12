// vornitel-cli: placeholder entry until the headless bridge lands.
int main() { return 2; }
