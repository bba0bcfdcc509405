#include "core/compose/qr.h"

#include <array>

namespace korvex::compose {

namespace {

// Bytes a QR code of each version (1 to 40) holds in byte mode, per level:
// its data codewords less the 4-bit mode and the byte count (8 bits up to
// version 9, 16 from 10).
using Capacities = std::array<int, 40>;
constexpr std::array<Capacities, 4> capacity = {{
    {17,   32,   53,   78,   106,  134,  154,  192,  230,  271,  321,  367,  425,  458,
     520,  586,  644,  718,  792,  858,  929,  1003, 1091, 1171, 1273, 1367, 1465, 1528,
     1628, 1732, 1840, 1952, 2068, 2188, 2303, 2431, 2563, 2699, 2809, 2953},
    {14,  26,  42,  62,  84,  106,  122,  152,  180,  213,  251,  287,  331,  362,  412,  450,  504,  560,  624,  666,
     711, 779, 857, 911, 997, 1059, 1125, 1190, 1264, 1370, 1452, 1538, 1628, 1722, 1809, 1911, 1989, 2099, 2213, 2331},
    {11,  20,  32,  46,  60,  74,  86,  108, 130, 151, 177,  203,  241,  258,  292,  322,  364,  394,  442,  482,
     509, 565, 611, 661, 715, 751, 805, 868, 908, 982, 1030, 1112, 1168, 1228, 1283, 1351, 1423, 1499, 1579, 1663},
    {7,   14,  24,  34,  44,  58,  64,  84,  98,  119, 137, 155, 177, 194, 220, 250,  280,  310,  338,  382,
     403, 439, 461, 511, 535, 593, 625, 658, 698, 742, 790, 842, 898, 958, 983, 1051, 1093, 1139, 1219, 1273},
}};

const Capacities& at(Ecc level) { return capacity[static_cast<std::size_t>(level)]; }

} // namespace

std::size_t QrCapacity(Ecc level) { return static_cast<std::size_t>(at(level).back()); }

int QrModules(std::size_t bytes, Ecc level)
{
    const Capacities& c = at(level);
    for (std::size_t v = 0; v < c.size(); ++v)
        if (bytes <= static_cast<std::size_t>(c[v]))
            return 17 + 4 * static_cast<int>(v + 1);
    return 0;
}

} // namespace korvex::compose
