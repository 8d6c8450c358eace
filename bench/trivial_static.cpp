// The cheapest program there is: it does nothing and exits 0. Linked statically, its run time is
// the cost of fork, exec and exit alone, the floor under every run of the tool.
int main() { return 0; }
