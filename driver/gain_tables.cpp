// Tuner stage gains of the combined 0..21 gain scales, from gain 21 (entry 0)
// down to gain 0 (entry 21). Linearity keeps the LNA low for strong signals;
// sensitivity keeps it high. Values as measured for the receiver's tuner, not
// monotonic in every column.
#include "tarvik.h"

const uint8_t tarvik_linearity_lna_gains[22] = {
    14, 14, 14, 13, 12, 10, 9, 9, 8, 9, 8, 6, 5, 3, 1, 0, 0, 0, 0, 0, 0, 0};
const uint8_t tarvik_linearity_mixer_gains[22] = {
    12, 12, 11, 9, 8, 7, 6, 6, 5, 0, 0, 1, 0, 0, 2, 2, 1, 1, 1, 1, 0, 0};
const uint8_t tarvik_linearity_vga_gains[22] = {
    13, 12, 11, 11, 11, 11, 11, 10, 10, 10, 10, 10, 10, 10, 10, 10, 9, 8, 7, 6, 5, 4};
const uint8_t tarvik_sensitivity_lna_gains[22] = {
    14, 14, 14, 14, 14, 14, 14, 14, 14, 13, 12, 12, 9, 9, 8, 7, 6, 5, 3, 2, 1, 0};
const uint8_t tarvik_sensitivity_mixer_gains[22] = {
    12, 12, 12, 12, 11, 10, 10, 9, 9, 8, 7, 4, 4, 4, 3, 2, 2, 1, 0, 0, 0, 0};
const uint8_t tarvik_sensitivity_vga_gains[22] = {
    13, 12, 11, 10, 9, 8, 7, 6, 5, 5, 5, 5, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4};
