/*
 * Declares Reading, a small data type with one double, together with two implementations:
 * ReadingImpl, a YRK data entity whose serialisation the test can make fail, and ForeignReading,
 * which is not a YRK entity. A specialisation of YrkTypeHash at the end lets the YRK templates be
 * used with Reading.
 */
#pragma once
// A small ICD-like data type with a YRK data entity, for the publisher tests,
// and a second implementation of the same type that is no YRK entity.
#include <cstring>
#include <memory>
#include <string>

#include "qam/ps/DataEntity.h"
#include "qam/ps/YrkDataEntity.h"
#include "qam/ps/internal/YrkTypeHash.h"

namespace sample {

class Reading : public virtual vek::qam::ps::DataEntity<Reading> {
public:
    virtual double getValue() const = 0;
    virtual void setValue(double value) = 0;
};

class ReadingImpl : public virtual Reading, public virtual vek::qam::ps::YrkDataEntity<Reading> {
public:
    double getValue() const override { return value_; }
    void setValue(double value) override { value_ = value; }
    // Makes every later serialisation of this entity fail.
    void breakSerialisation() { broken_ = true; }

    // Only the value is copied; a clone of a broken entity serialises normally.
    std::unique_ptr<Reading> clone() const override {
        auto c = std::make_unique<ReadingImpl>();
        c->value_ = value_;
        return c;
    }
    bool keyEquals(const Reading&) const override { return false; }
    std::unique_ptr<Reading> cloneKey() const override { return std::make_unique<ReadingImpl>(); }
    bool hasKey() const override { return false; }

    // The frame holds the raw bytes of the double, sizeof(double) of them, in the host's byte
    // order.
    bool toByteArray(zmq::message_t& frame) const override {
        if (broken_)
            return false;
        frame.rebuild(sizeof value_);
        std::memcpy(frame.data(), &value_, sizeof value_);
        return true;
    }
    // The bytes are written even when serialisation is broken; only the result reports the
    // failure.
    bool toByteArray(std::string& bytes) const override {
        bytes.assign(reinterpret_cast<const char*>(&value_), sizeof value_);
        return !broken_;
    }
    bool fromByteArray(const std::string& bytes) override { return fromByteArray(bytes.data(), bytes.size()); }
    // Any size other than sizeof(double) is refused, and the value is left unchanged.
    bool fromByteArray(const void* data, std::size_t size) override {
        if (size != sizeof value_)
            return false;
        std::memcpy(&value_, data, size);
        return true;
    }
    void copy(const Reading& other) override { value_ = other.getValue(); }

    // Decodes through a fresh entity and returns -1.0 for bytes of the wrong size, e.g. a
    // three-byte string.
    static double decode(const std::string& bytes) {
        ReadingImpl r;
        return r.fromByteArray(bytes) ? r.value_ : -1.0;
    }

private:
    double value_ = 0.0;
    bool broken_ = false;
};

// Another middleware's entity of the same type.
class ForeignReading : public Reading {
public:
    // Has a fixed value of 1.0 and ignores writes, so copying from it always yields 1.0.
    double getValue() const override { return 1.0; }
    void setValue(double) override {}
    std::unique_ptr<Reading> clone() const override { return std::make_unique<ForeignReading>(); }
    bool keyEquals(const Reading&) const override { return false; }
    std::unique_ptr<Reading> cloneKey() const override { return std::make_unique<ForeignReading>(); }
    bool hasKey() const override { return false; }
};

}  // namespace sample

// Gives Reading the fixed type hash that the YRK publisher and subscriber templates need in order
// to be instantiated.
template <>
struct vek::qam::ps::internal::YrkTypeHash<sample::Reading> {
    static constexpr std::uint32_t value = 0x8badf00d;
};
