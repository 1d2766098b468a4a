// TestSeam: a table of entry points (or a single one) that product code reads
// and a test replaces for a while, the one form of every seam of the driver
// and the engine.
//
// The product keeps the live table it reads and the built-in table the live
// one starts as; the seam wraps the two. Install copies a table in (null: the
// built-in) and answers a Restorer that copies back what it replaced when it
// goes, so an installation ends with its scope. Every seam is listed for the
// test runner, which fails a test after which a seam is not back at its
// built-in and then puts it back.
#pragma once

#include <cstring>
#include <type_traits>

namespace plat {

// What the runner sees of a seam, whatever its table.
class TestSeamBase {
 public:
  TestSeamBase(const TestSeamBase&) = delete;
  TestSeamBase& operator=(const TestSeamBase&) = delete;

  const char* Name() const { return m_pName; }
  virtual bool IsBuiltIn() const = 0;
  // The built-in table back in place, whatever was installed.
  virtual void Reset() = 0;

 protected:
  // Lists the seam (a seam lives as long as the image that defines it: a
  // driver module that is unloaded takes its seams off the list).
  explicit TestSeamBase(const char* name);
  ~TestSeamBase();

 private:
  friend void ForEachTestSeam(void (*visit)(TestSeamBase& seam, void* context), void* context);
  const char* m_pName;
  TestSeamBase* m_pNext = nullptr;
};

// Calls `visit` for every seam of the images in this process, in no set order.
void ForEachTestSeam(void (*visit)(TestSeamBase& seam, void* context), void* context);

template <typename Slots>
class TestSeam final : public TestSeamBase {
  static_assert(std::is_trivially_copyable_v<Slots>, "a seam's table is copied byte for byte");

 public:
  // Puts back the table an Install replaced when it goes (or at Restore).
  // Empty when default-made or moved from. Given another restorer of the
  // same seam, it keeps the earlier table of the two: a fixture's restorer
  // that a test installs again still ends at what the fixture found.
  class [[nodiscard]] Restorer {
   public:
    Restorer() = default;
    Restorer(Restorer&& other) noexcept : m_pSeam(other.m_pSeam) {
      std::memcpy(m_Saved, other.m_Saved, sizeof(Slots));
      other.m_pSeam = nullptr;
    }
    Restorer& operator=(Restorer&& other) noexcept {
      if (this == &other) return *this;
      if (m_pSeam != nullptr && m_pSeam == other.m_pSeam) {
        other.m_pSeam = nullptr;
        return *this;
      }
      Restore();
      m_pSeam = other.m_pSeam;
      std::memcpy(m_Saved, other.m_Saved, sizeof(Slots));
      other.m_pSeam = nullptr;
      return *this;
    }
    ~Restorer() { Restore(); }

    void Restore() {
      if (m_pSeam == nullptr) return;
      std::memcpy(static_cast<void*>(&m_pSeam->m_Live), m_Saved, sizeof(Slots));
      m_pSeam = nullptr;
    }

   private:
    friend class TestSeam;
    explicit Restorer(TestSeam* seam) : m_pSeam(seam) {
      std::memcpy(m_Saved, static_cast<const void*>(&seam->m_Live), sizeof(Slots));
    }
    TestSeam* m_pSeam = nullptr;
    alignas(Slots) unsigned char m_Saved[sizeof(Slots)] = {};
  };

  TestSeam(const char* name, Slots& live, const Slots& builtIn)
      : TestSeamBase(name), m_Live(live), m_BuiltIn(builtIn) {}

  // Copies `slots` (null: the built-in) into the live table.
  Restorer Install(const Slots* slots) {
    Restorer restorer(this);
    std::memcpy(static_cast<void*>(&m_Live), static_cast<const void*>(slots != nullptr ? slots : &m_BuiltIn),
                sizeof(Slots));
    return restorer;
  }

  // Installs the live table as `edit` (a callable taking Slots&) changes it:
  // a test's change on top of what its rig installed.
  template <typename Edit>
  Restorer Change(Edit&& edit) {
    Slots slots;
    std::memcpy(static_cast<void*>(&slots), static_cast<const void*>(&m_Live), sizeof(Slots));
    edit(slots);
    return Install(&slots);
  }

  const Slots& Live() const { return m_Live; }
  const Slots& BuiltIn() const { return m_BuiltIn; }

  bool IsBuiltIn() const override {
    return std::memcmp(static_cast<const void*>(&m_Live), static_cast<const void*>(&m_BuiltIn), sizeof(Slots)) == 0;
  }
  void Reset() override {
    std::memcpy(static_cast<void*>(&m_Live), static_cast<const void*>(&m_BuiltIn), sizeof(Slots));
  }

 private:
  Slots& m_Live;
  const Slots& m_BuiltIn;
};

template <typename Slots>
using SeamRestorer = typename TestSeam<Slots>::Restorer;

}  // namespace plat
