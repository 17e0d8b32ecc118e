// ADS-B contents for the synthesiser: identification and airborne position
// squitters (DF 17) with the compact position encoding.
#include "synth.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Packs an aircraft's callsign, or its position and altitude, into the 56 message bits that follow
// the address of a DF 17 squitter, then hands them to synth_message for the header, address and
// parity. Positions pass through synth_cpr_encode first. Aircraft details are derived from the
// address by hashing, so repeated calls with the same scene agree without a stored table.
constexpr double cpr_scale = 131072.0; // 2^17

double positive_mod(double a, double b)
{
    // fmod keeps the sign of a, so negatives shift up by b to match floor(a / b): -10 with b = 6
    // gives 2, in zone -2.
    const double r = std::fmod(a, b);
    return r < 0 ? r + b : r;
}

// Longitude zones at a latitude (NZ = 15 latitude zones per hemisphere).
int longitude_zones(double lat)
{
    const double a = std::fabs(lat);
    if (a >= 87.0)
        return 1;
    const double pi = M_PI;
    const double c = std::cos(pi / 180.0 * a);
    const double x = 1.0 - (1.0 - std::cos(pi / 30.0)) / (c * c);
    // acos is undefined below -1. As a worked case, latitude 60 gives x of about 0.978 and 29
    // zones.
    if (x <= -1.0)
        return 1;
    return (int)std::floor(2.0 * pi / std::acos(x));
}

// 56 message bits after the address, first bit highest, into body[0..6].
void put_me(uint8_t *body, uint64_t me)
{
    // Byte 0 takes bits 55..48, so a type code placed at bit 51 fills its top five bits: 4 becomes
    // 0x20.
    for (int k = 0; k < 7; k++)
        body[k] = (uint8_t)(me >> (48 - 8 * k));
}

uint32_t hash32(uint32_t x)
{
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    return x ^ (x >> 16);
}

} // namespace

void synth_cpr_encode(double lat, double lon, int odd, uint32_t *lat17, uint32_t *lon17)
{
    const double dlat = 360.0 / (odd ? 59.0 : 60.0);
    const double yz = std::floor(cpr_scale * positive_mod(lat, dlat) / dlat + 0.5);
    // The zone count uses the latitude as a decoder recovers it from yz, not the exact input; near
    // a zone limit the two could give different counts. If yz rounds up to 2^17, rlat moves into
    // the next zone while the 17-bit mask sends 0.
    const double rlat = dlat * (yz / cpr_scale + std::floor(lat / dlat));
    int nl = longitude_zones(rlat) - (odd ? 1 : 0);
    if (nl < 1)
        nl = 1;
    const double dlon = 360.0 / nl;
    const double xz = std::floor(cpr_scale * positive_mod(lon, dlon) / dlon + 0.5);
    *lat17 = (uint32_t)yz & 0x1FFFFu;
    *lon17 = (uint32_t)xz & 0x1FFFFu;
}

uint32_t synth_identification(uint8_t *msg, uint32_t address, const char *callsign)
{
    uint64_t me = (uint64_t)4 << 51; // type code 4, category 0
    for (int k = 0; k < 8; k++) {
        const char c = k < (int)strlen(callsign) ? callsign[k] : ' ';
        // Six-bit codes: A..Z are 1..26 and digits 48..57, so T is 20 and 7 is 55. Other
        // characters, lower case included, become spaces.
        uint64_t v = 32;
        if (c >= 'A' && c <= 'Z')
            v = (uint64_t)(c - 'A' + 1);
        else if (c >= '0' && c <= '9')
            v = (uint64_t)(c - '0' + 48);
        me |= v << (42 - 6 * k);
    }
    uint8_t body[7];
    put_me(body, me);
    return synth_message(msg, 17, 5, address, body, 0);
}

uint32_t synth_airborne_position(uint8_t *msg, uint32_t address, double lat, double lon,
                                 int altitude_ft, int odd)
{
    // Barometric altitude in 25 ft steps: the Q bit set in the middle.
    const uint32_t n = (uint32_t)((altitude_ft + 1000) / 25) & 0x7FFu;
    // The upper seven bits of n move up one place to make room for the Q bit at 0x10: 5000 ft
    // gives n = 0xF0 and alt = 0x1F0.
    const uint64_t alt = ((n & 0x7F0u) << 1) | 0x10u | (n & 0xFu);
    uint32_t lat17, lon17;
    synth_cpr_encode(lat, lon, odd, &lat17, &lon17);
    const uint64_t me = ((uint64_t)11 << 51) | (alt << 36) | ((uint64_t)(odd ? 1 : 0) << 34) |
                        ((uint64_t)lat17 << 17) | lon17;
    uint8_t body[7];
    put_me(body, me);
    return synth_message(msg, 17, 5, address, body, 0);
}

void synth_adsb_aircraft(const synth_scene_config *scene, uint32_t address, synth_aircraft *out)
{
    const uint32_t h1 = hash32(address), h2 = hash32(h1), h3 = hash32(h2);
    out->address = address;
    snprintf(out->callsign, sizeof out->callsign, "TVK%04u", (unsigned)(address % 10000));
    // Within about 50 km of the reference point.
    out->lat = scene->ref_lat + ((double)(h1 % 10000) / 10000.0 - 0.5) * 0.9;
    out->lon = scene->ref_lon + ((double)(h2 % 10000) / 10000.0 - 0.5) * 1.4;
    // 5000 to 34900 ft in steps of 100, which the 25 ft altitude code holds exactly.
    out->altitude_ft = 5000 + (int)(h3 % 300) * 100;
}
