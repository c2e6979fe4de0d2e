// The call sequences of the device targets, run on whatever backend is
// installed: the fuzz targets run them on answers from the input, the corpus
// maker on a simulated machine, recording what its devices answer as seeds.
#pragma once

#include "port/mtk_requests.h"

#include <cstdint>
#include <memory>

namespace zeffra::fuzz {

// AtapiDevice's scan and the commands whose answers it reads (mode: see
// device_answers.cpp).
void driveSequence(std::uint8_t mode);

// MtkDriver's scan, selection, identify and flash identification through the
// handle given.
void mtkSequence(std::unique_ptr<MtkDeviceIo> handle);

// The serial engine's scan and the flash of a small image, over the
// installed backend's port seam.
void serialSequence();

}  // namespace zeffra::fuzz
