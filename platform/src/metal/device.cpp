// Device, shader function registry, libraries and pipelines of the CPU GPU.
#include <map>
#include <mutex>

#include "platform/machine.h"
#include "platform/metal.h"

namespace platform::metal {
namespace {

struct Registry {
    std::mutex mutex;
    // Both kinds of function share this map, so registering a name again replaces the earlier
    // entry, even one of the other kind. Pointers already handed out keep the old function alive.
    std::map<std::string, FunctionPtr> functions;
    static Registry& get() {
        static Registry* r = new Registry;  // never destroyed
        return *r;
    }
};

}  // namespace

void register_vertex_function(const std::string& name, VertexFunction fn) {
    Registry& r = Registry::get();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.functions[name] = std::make_shared<Function>(name, Function::Kind::Vertex, fn, nullptr);
}

// A null form is allowed and keeps draws with this function off the row path.
void register_fragment_function(const std::string& name, FragmentFunction fn, AffineFragmentForm form) {
    Registry& r = Registry::get();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.functions[name] = std::make_shared<Function>(name, Function::Kind::Fragment, nullptr, fn, form);
}

FunctionPtr Library::newFunctionWithName(const std::string& name) const {
    // The source is not compiled, only searched for the name as plain text. A function is found
    // when its name occurs there and is registered too; an empty name would match any source.
    if (name.empty() || source_.find(name) == std::string::npos) return nullptr;
    Registry& r = Registry::get();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.functions.find(name);
    return it == r.functions.end() ? nullptr : it->second;
}

DeviceCounters& Device::counters() {
    static DeviceCounters* c = new DeviceCounters;
    return *c;
}

std::shared_ptr<Device> Device::createSystemDefaultDevice() {
    // Each call makes a new device, but all of them share counters().
    return std::make_shared<Device>(metal_device_name());
}

BufferPtr Device::newBufferWithBytes(const void* bytes, std::size_t length) {
    return std::make_shared<Buffer>(bytes, length);
}

BufferPtr Device::newBufferWithLength(std::size_t length) { return std::make_shared<Buffer>(length); }

TexturePtr Device::newTexture(PixelFormat format, std::size_t width, std::size_t height) {
    if (bytes_per_pixel(format) == 0 || width == 0 || height == 0) return nullptr;
    counters().textures++;
    return std::make_shared<Texture>(format, width, height);
}

SamplerPtr Device::newSamplerState(const SamplerDescriptor& d) { return std::make_shared<SamplerState>(d); }

// Any non-empty source succeeds; a wrong function name shows up only in newFunctionWithName().
LibraryPtr Device::newLibraryWithSource(const std::string& source, std::string* error) {
    if (source.empty()) {
        if (error) *error = "empty shader source";
        return nullptr;
    }
    return std::make_shared<Library>(source);
}

PipelinePtr Device::newRenderPipelineState(const RenderPipelineDescriptor& d, std::string* error) {
    // The caller may pass a null error and learn of the failure from the null result alone.
    auto fail = [&](const char* why) -> PipelinePtr {
        if (error) *error = why;
        return nullptr;
    };
    // The kind is checked because a lookup by name can return either kind, and a fragment function
    // is stored with a null vertex pointer.
    if (!d.vertexFunction || d.vertexFunction->kind() != Function::Kind::Vertex)
        return fail("Error Domain=MTLLibraryErrorDomain: no vertex function");
    if (!d.fragmentFunction || d.fragmentFunction->kind() != Function::Kind::Fragment)
        return fail("Error Domain=MTLLibraryErrorDomain: no fragment function");
    // Colour targets need at least four bytes per pixel, which also turns away formats with no
    // known size.
    if (bytes_per_pixel(d.colorPixelFormat) < 4)
        return fail("Error Domain=AGXMetalErrorDomain: invalid colour attachment pixel format");
    // Counts successes only.
    counters().pipelines++;
    return std::make_shared<RenderPipelineState>(d);
}

}  // namespace platform::metal
