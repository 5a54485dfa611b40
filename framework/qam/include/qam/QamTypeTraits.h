#pragma once
// Library and type names of ICD types, as the ICD libraries declare them:
//   template <> struct QamTypeTraits<vorel::AltAz, true> {
//       static constexpr const char* libraryName = "vorel";
//       static constexpr const char* name = "AltAz";
//   };
namespace vek::qam {

template <class T, bool = true>
struct QamTypeTraits;

}  // namespace vek::qam

#define QAM_DECLARE_TYPE_TRAITS(Type, Library, Name) QAM_DECLARE_TYPE_TRAITS_FLAGGED(Type, true, Library, Name)

// The asynchronous server interfaces are also named under the flag false,
// which is how server registrations ask for them.
#define QAM_DECLARE_TYPE_TRAITS_FLAGGED(Type, Flag, Library, Name)   \
    template <>                                                      \
    struct vek::qam::QamTypeTraits<Type, Flag> {                     \
        static constexpr const char* libraryName = Library;          \
        static constexpr const char* name = Name;                    \
    }
