// Whole blocks of a file at a time. Each thread of the pool takes the next
// block, rectifies, screens and searches it alone on a set of buffers of its
// own (the spare set when its own still holds a block waiting to be
// decoded), and goes on to the next; the blocks are decoded one at a time
// in the order of the samples, each by whichever thread is free when its
// search is done.
//
//   search of block b:  its history from the samples before it, the block
//                       rectified as one range (screen, bit decisions),
//                       its slices searched against the snapshot the
//                       decoder took after the last block it decoded
//   decode of block b:  decode_task on the block's set, after block b - 1
//
// A thread keeps its set from call to call, so its buffers stay in its
// core's caches; it waits only for a set, and is woken alone when one it
// may take is freed. The messages are those adsb_parser_process delivers
// over the same blocks followed by the drain at the end of a file (with the
// pipeline's two decodes before the first block), in the same order.
#pragma once

#include <cstdint>

#include "adsb_parser.h"

// Called after each block is decoded, before the next is, from the thread
// that decoded it; end is the sample clock just past the block.
typedef void (*adsb_block_hook)(uint64_t end, void *user);

// Decodes blocks whole blocks of n samples from samples (contiguous),
// continuing the sample clock of the parser's earlier calls of this kind;
// n is at least 240r + 32 (shorter blocks abort: a programming error).
// A parser takes either these calls or adsb_parser_process, and the
// preamble filter must stay as it is across them; the samples before the
// first block of a call are those of the previous call's last.
void adsb_parser_process_blocks(adsb_parser *p, const uint16_t *samples, uint32_t blocks,
                                uint32_t n, adsb_block_hook decoded, void *user);

// Releases the buffers of these calls (adsb_parser_delete calls it).
void adsb_parser_whole_blocks_delete(adsb_parser *p);
