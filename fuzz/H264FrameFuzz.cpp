// KVHV messages and the parameter-set finders run over bytes from the network: a relay gets them
// from its upstream, a student from the teacher or the multicast group.
#include <cstddef>
#include <cstdint>

#include "protocol/H264Frame.hpp"

using namespace kalvora::protocol;
using kalvora::runtime::ByteView;

namespace {

void checkFound(const ParameterSets& sets, std::size_t inputSize) {
    for (const auto* set : {&sets.sps, &sets.pps}) {
        if (*set && (!isParameterSetNAL(**set) || (*set)->size() > inputSize))
            __builtin_trap();
    }
    if (sets.sps && ((*sets.sps)[0] & 0x1F) != 7)
        __builtin_trap();
    if (sets.pps && ((*sets.pps)[0] & 0x1F) != 8)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView input(data, size);
    checkFound(extractParameterSetsFromAnnexB(input), size);
    checkFound(extractParameterSetsFromAVCC(input), size);

    const auto frame = unpackH264Frame(input);
    if (!frame)
        return 0;
    const std::size_t used = H264Frame::headerSize + (frame->sps ? frame->sps->size() : 0) +
                             (frame->pps ? frame->pps->size() : 0) + frame->annexB.size();
    if (frame->annexB.empty() || used > size)
        __builtin_trap();
    const auto repacked = packH264Frame(frame->annexB, frame->key, frame->sps, frame->pps);
    if (!repacked)
        __builtin_trap();
    if (unpackH264Frame(*repacked) != frame)
        __builtin_trap();
    return 0;
}
