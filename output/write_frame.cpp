/*
 * Collects formatted frames in one buffer per active format and passes a buffer to output_sink
 * once it is full or old enough. append_frame writes and then checks, while write_frame only
 * checks, so data also leaves when no frames arrive. Both rely on flush_check to send, rewind
 * write_pos and restart the age.
 */
#include "write_frame.h"

#include "net.h"
#include "settings.h"

char write_buffer[OUTPUT_FORMAT_COUNT][WRITE_BUFFER_SIZE];
char *write_pos[OUTPUT_FORMAT_COUNT] = {write_buffer[0], write_buffer[1], write_buffer[2],
                                        write_buffer[3]};
uint64_t last_send[OUTPUT_FORMAT_COUNT];
int32_t format_active[OUTPUT_FORMAT_COUNT];
output_sink_fn *output_sink = broadcast;

void write_buffers_reset()
{
    for (int i = 0; i < OUTPUT_FORMAT_COUNT; i++) {
        write_pos[i] = write_buffer[i];
        last_send[i] = 0;
    }
}

static void flush_check(int i, uint64_t timestamp)
{
    const uint32_t used = (uint32_t)(write_pos[i] - write_buffer[i]);
    // The signed cast makes a timestamp behind last_send a negative age, not a huge one.
    if (used > (uint32_t)WRITE_BUFFER_FILL ||
        (int64_t)(timestamp - last_send[i]) > settings.flush_interval) {
        output_sink(write_buffer[i], used, i);
        write_pos[i] = write_buffer[i];
        last_send[i] = timestamp;
    }
}

void append_frame(const uint8_t *msg, unsigned len, uint64_t timestamp,
                  unsigned samples_per_chip, unsigned level)
{
    for (int i = 0; i < OUTPUT_FORMAT_COUNT; i++) {
        if (!format_active[i])
            continue;
        write_pos[i] = write_frame_format[i].write(write_pos[i], msg, len, timestamp,
                                                   samples_per_chip, level);
        // Checking after each write leaves at most 1150 bytes used, so the next 50 fit.
        flush_check(i, timestamp);
    }
}

void write_frame(uint64_t timestamp)
{
    for (int i = 0; i < OUTPUT_FORMAT_COUNT; i++)
        if (format_active[i])
            flush_check(i, timestamp);
}
