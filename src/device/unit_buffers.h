// The device layer's transfer buffers. They exist once per process, which is
// why only one drive command runs at a time; they are the library's own business
// and not installed with its headers.
#pragma once

#include <cstdint>

namespace vrlb {

// Unit-level transfer buffers shared by every device object (one command at a time).
extern uint8_t buf1[500];    // READ CAPACITY, READ BUFFER CAPACITY, RESERVE TRACK, FORMAT UNIT lists, DVD time stamp
extern uint8_t buf2[65284];  // the data of every MODE SENSE (10) and MODE SELECT (10)
extern uint8_t buf3[256];    // capability-page and vendor-page reads
extern uint8_t FormatCapacityData[28];  // READ FORMAT CAPACITIES answer
extern uint8_t ConfigurationData[114];  // GET CONFIGURATION answer used for the medium type
extern uint8_t TOCData[114];            // READ TOC answers of the disc summary

}  // namespace vrlb
