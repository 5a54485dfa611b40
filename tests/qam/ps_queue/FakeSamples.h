#pragma once
// Small data types for driving the subscriber queue without a middleware: a
// keyless type (as every ICD type is) with its implementation and a foreign
// implementation, and a keyed type whose key is an int.
#include <memory>

#include "qam/ps/DataEntity.h"

namespace queue_test {

class Sample : public vek::qam::ps::DataEntity<Sample> {
public:
    virtual int getValue() const = 0;
    virtual void setValue(int value) = 0;
};

class SampleImpl : public Sample {
public:
    SampleImpl() = default;
    explicit SampleImpl(int v) : value(v) {}
    std::unique_ptr<Sample> clone() const override { return std::make_unique<SampleImpl>(value); }
    bool keyEquals(const Sample&) const override { return false; }
    std::unique_ptr<Sample> cloneKey() const override { return std::make_unique<SampleImpl>(); }
    bool hasKey() const override { return false; }
    int getValue() const override { return value; }
    void setValue(int v) override { value = v; }
    void copy(const Sample& other) { value = other.getValue(); }

private:
    int value = 0;
};

// The same data type implemented by another middleware.
class ForeignSampleImpl : public Sample {
public:
    std::unique_ptr<Sample> clone() const override { return std::make_unique<ForeignSampleImpl>(); }
    bool keyEquals(const Sample&) const override { return false; }
    std::unique_ptr<Sample> cloneKey() const override { return std::make_unique<ForeignSampleImpl>(); }
    bool hasKey() const override { return false; }
    int getValue() const override { return -1; }
    void setValue(int) override {}
};

class Keyed : public vek::qam::ps::DataEntity<Keyed> {
public:
    virtual int getKey() const = 0;
    virtual int getValue() const = 0;
};

class KeyedImpl : public Keyed {
public:
    KeyedImpl() = default;
    KeyedImpl(int k, int v) : key(k), value(v) {}
    std::unique_ptr<Keyed> clone() const override { return std::make_unique<KeyedImpl>(key, value); }
    bool keyEquals(const Keyed& other) const override { return other.getKey() == key; }
    std::unique_ptr<Keyed> cloneKey() const override { return std::make_unique<KeyedImpl>(key, 0); }
    bool hasKey() const override { return true; }
    int getKey() const override { return key; }
    int getValue() const override { return value; }
    void copy(const Keyed& other) {
        key = other.getKey();
        value = other.getValue();
    }

private:
    int key = 0;
    int value = 0;
};

}  // namespace queue_test
