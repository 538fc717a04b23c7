// Writes a realistic Order export file for benchmarks.
//
//   gen_orders COUNT [SEED] [emoji] > orders.vendora
//
// The same COUNT and SEED (default 1) give the same file on every machine;
// `emoji` ends every order memo in emoji (the orders are otherwise the same).

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "gen_orders.hpp"

int main(int argc, char** argv) {
    auto whole = [](const char* s, unsigned long long& out) {
        char* end = nullptr;
        out = std::strtoull(s, &end, 10);
        return *s && *s != '-' && end && *end == '\0';
    };
    unsigned long long count = 0, seed = 1;
    const bool emoji = argc == 4 && std::string(argv[3]) == "emoji";
    if (argc < 2 || argc > 4 || !whole(argv[1], count) || (argc >= 3 && !whole(argv[2], seed)) ||
        (argc == 4 && !emoji)) {
        std::cerr << "usage: gen_orders COUNT [SEED] [emoji] > orders.vendora\n";
        return 2;
    }
    const std::string text = tallyslip::bench::generate_orders_json(count, seed, emoji);
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
        std::perror("gen_orders");
        return 1;
    }
    return 0;
}
