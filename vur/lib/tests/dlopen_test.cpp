// The addon loads TolvanPlayer with dlopen(RTLD_NOW|RTLD_LOCAL) and no plugin
// path: the built-in modules must still register, or "--fill-mode=2" would
// be an unknown option and the instance would not start.
#include <dlfcn.h>

#include <gtest/gtest.h>

namespace {

using NewFn = void *(*)(int, const char *const *);
using ReleaseFn = void (*)(void *);

TEST(EngineLoad, DlopenLocalStartsInstanceWithBuiltinOption)
{
    void *lib = dlopen(VUR_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto create = reinterpret_cast<NewFn>(dlsym(lib, "libvlc_new"));
    auto release = reinterpret_cast<ReleaseFn>(dlsym(lib, "libvlc_release"));
    ASSERT_NE(create, nullptr);
    ASSERT_NE(release, nullptr);

    const char *args[] = {"--fill-mode=2", "--vout=vdummy", "--aout=adummy"};
    void *inst = create(3, args);
    EXPECT_NE(inst, nullptr);

    // An option nothing declares must still fail, or the check above proves nothing.
    const char *bad[] = {"--no-such-tolvan-option=1"};
    void *bad_inst = create(1, bad);
    EXPECT_EQ(bad_inst, nullptr);

    if (inst != nullptr)
        release(inst);
    if (bad_inst != nullptr)
        release(bad_inst);
}

} // namespace
