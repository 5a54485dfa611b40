/*
 * Defines the Level test type: an interface holding one double, and LevelImpl, which stores that
 * double and serializes it as the raw 8 bytes of its host representation. encode produces the same
 * bytes, so tests can send data frames by hand. The type has no key, so keyEquals is always false
 * and cloneKey returns a default instance. The YrkTypeHash specialization supplies the type hash
 * that each received header must carry.
 */
#pragma once
// A small data type with a YRK data entity, for the subscriber tests: its
// message is exactly the 8 bytes of one double.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "qam/ps/DataEntity.h"
#include "qam/ps/YrkDataEntity.h"
#include "qam/ps/internal/YrkTypeHash.h"

namespace sample {

class Level : public virtual vek::qam::ps::DataEntity<Level> {
public:
    virtual double getValue() const = 0;
    virtual void setValue(double value) = 0;
};

class LevelImpl : public virtual Level, public virtual vek::qam::ps::YrkDataEntity<Level> {
public:
    double getValue() const override { return value_; }
    void setValue(double value) override { value_ = value; }

    std::unique_ptr<Level> clone() const override {
        auto c = std::make_unique<LevelImpl>();
        c->value_ = value_;
        return c;
    }
    bool keyEquals(const Level&) const override { return false; }
    std::unique_ptr<Level> cloneKey() const override { return std::make_unique<LevelImpl>(); }
    bool hasKey() const override { return false; }

    bool toByteArray(zmq::message_t& frame) const override {
        frame.rebuild(&value_, sizeof value_);
        return true;
    }
    bool toByteArray(std::string& bytes) const override {
        bytes.assign(reinterpret_cast<const char*>(&value_), sizeof value_);
        return true;
    }
    bool fromByteArray(const std::string& bytes) override { return fromByteArray(bytes.data(), bytes.size()); }
    // Refuses any size other than 8, such as the 3-byte "abc" of the short-data cases, and then
    // leaves the value unchanged.
    bool fromByteArray(const void* data, std::size_t size) override {
        if (size != sizeof value_) {
            return false;
        }
        std::memcpy(&value_, data, size);
        return true;
    }
    void copy(const Level& other) override { value_ = other.getValue(); }

    static std::string encode(double value) {
        return std::string(reinterpret_cast<const char*>(&value), sizeof value);
    }

private:
    double value_ = 0.0;
};

}  // namespace sample

template <>
struct vek::qam::ps::internal::YrkTypeHash<sample::Level> {
    // Must equal the default typeHash of the tests' header(), or every publication is refused as a
    // foreign type.
    static constexpr std::uint32_t value = 0xfeedc0de;
};
