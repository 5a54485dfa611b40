#pragma once
// The two deleters a DDS data entity can hold next to its sample. Which one it
// holds is the whole record of whether the entity owns the sample (a sample it
// made or copied) or borrows it (a sample loaned by a data reader, or storage
// a subscriber manages), so both must be plain functions of one signature.
namespace vek::qam::icd::dds {

template <class D>
void ddsSampleDeleter(D* sample) noexcept {
    delete sample;
}

template <class D>
void noOpDeleter(D*) noexcept {}

}  // namespace vek::qam::icd::dds
