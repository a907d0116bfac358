// tolvanTestHost: the native side of the addon's tests and of the example
// script. Creates stand-in views, sets the user's languages, posts the
// first-render notification and publishes first-render messages from native
// threads; saves what a view shows as a PNG file. Built with the tests and
// never installed.
#include <node.h>
#include <v8.h>

#include <png.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "TolvanPlayer/event_bus.h"
#include "platform/defaults.h"
#include "platform/notifications.h"
#include "platform/quartzcore.h"
#include "platform/views.h"
#include "addon_args.h"

namespace {

using v8::BigInt;
using v8::Context;
using v8::FunctionCallbackInfo;
using v8::Isolate;
using v8::Local;
using v8::Object;
using v8::String;
using v8::Value;

Local<String> text(Isolate* isolate, const char* s) { return String::NewFromUtf8(isolate, s).ToLocalChecked(); }

bool number_arg(const FunctionCallbackInfo<Value>& args, int i, double* out) {
    v8::Maybe<double> value = args[i]->NumberValue(args.GetIsolate()->GetCurrentContext());
    if (value.IsNothing()) return false;
    *out = value.FromJust();
    return true;
}

void* handle_arg(const FunctionCallbackInfo<Value>& args, int i) {
    if (!args[i]->IsBigInt()) {
        args.GetIsolate()->ThrowException(v8::Exception::TypeError(text(args.GetIsolate(), "view handle (BigInt) required")));
        return nullptr;
    }
    return reinterpret_cast<void*>(static_cast<uintptr_t>(args[i].As<BigInt>()->Uint64Value()));
}

// Arguments i and i + 1 as a view's width and height: both present and
// finite (a view of NaN or infinite size has no usable bounds). Throws a
// TypeError otherwise; false when it threw.
bool size_args(const FunctionCallbackInfo<Value>& args, int i, double* w, double* h) {
    if (args[i]->IsUndefined() || args[i + 1]->IsUndefined()) {
        args.GetIsolate()->ThrowException(
            v8::Exception::TypeError(text(args.GetIsolate(), "view width and height required")));
        return false;
    }
    if (!number_arg(args, i, w) || !number_arg(args, i + 1, h)) return false;
    if (!std::isfinite(*w) || !std::isfinite(*h)) {
        args.GetIsolate()->ThrowException(
            v8::Exception::TypeError(text(args.GetIsolate(), "view width and height must be finite numbers")));
        return false;
    }
    return true;
}

void publish_first_render() { QBASELIB::event_bus::get_default()->Publish(send_person_token, "firstRender", "firstRender", 8); }

// createView(w, h): a new view of that size (a missing or non-finite size is
// refused with a TypeError; zero or negative makes a view without a usable
// size, on which nothing is drawn).
void createView(const FunctionCallbackInfo<Value>& args) {
    double w = 0, h = 0;
    if (!size_args(args, 0, &w, &h)) return;
    platform::ViewStub* view = platform::ViewStub::create({0, 0, w, h});
    args.GetReturnValue().Set(BigInt::NewFromUnsigned(args.GetIsolate(), reinterpret_cast<uintptr_t>(view)));
}

void releaseView(const FunctionCallbackInfo<Value>& args) {
    void* p = handle_arg(args, 0);
    if (p == nullptr) return;
    // Only a live view is released: a stale handle is a no-op, not a crash.
    if (platform::ViewStub* view = platform::retain_live_view(p)) {
        view->release();
        view->release();
    }
}

void viewInfo(const FunctionCallbackInfo<Value>& args) {
    Isolate* isolate = args.GetIsolate();
    Local<Context> context = isolate->GetCurrentContext();
    void* p = handle_arg(args, 0);
    if (p == nullptr) return;
    Local<Object> info = Object::New(isolate);
    platform::ViewStub* view = platform::retain_live_view(p);
    double width = 0, height = 0, drawn = 0;
    size_t subviews = 0;
    Local<v8::Array> layers = v8::Array::New(isolate);
    if (view != nullptr) {
        width = view->bounds().width;
        height = view->bounds().height;
        const auto subs = view->subviews();
        subviews = subs.size();
        // drawn: the pictures presented by the layers of the view's subtree.
        uint32_t i = 0;
        for (platform::ViewStub* s : subs) {
            auto layer = s->layer();
            if (layer) drawn += static_cast<double>(layer->presentedCount());
            if (layers->Set(context, i++, v8::Boolean::New(isolate, layer != nullptr)).IsNothing()) break;
        }
        view->release();
    }
    bool ok = info->Set(context, text(isolate, "live"), v8::Boolean::New(isolate, view != nullptr)).IsJust() &&
              info->Set(context, text(isolate, "width"), v8::Number::New(isolate, width)).IsJust() &&
              info->Set(context, text(isolate, "height"), v8::Number::New(isolate, height)).IsJust() &&
              info->Set(context, text(isolate, "subviews"), v8::Number::New(isolate, static_cast<double>(subviews))).IsJust() &&
              info->Set(context, text(isolate, "drawn"), v8::Number::New(isolate, drawn)).IsJust() &&
              info->Set(context, text(isolate, "layers"), layers).IsJust();
    if (ok) args.GetReturnValue().Set(info);
}

// addSubview(parent, w, h): a new view added on top of the parent's subviews;
// returns its handle (the parent holds it). Sizes as for createView.
void addSubview(const FunctionCallbackInfo<Value>& args) {
    void* p = handle_arg(args, 0);
    double w = 0, h = 0;
    if (p == nullptr || !size_args(args, 1, &w, &h)) return;
    platform::ViewStub* parent = platform::retain_live_view(p);
    if (parent == nullptr) {
        args.GetIsolate()->ThrowException(v8::Exception::TypeError(text(args.GetIsolate(), "not a live view")));
        return;
    }
    platform::ViewStub* child = platform::ViewStub::create({0, 0, w, h});
    parent->add_subview(child);
    child->release();  // the parent's reference keeps it
    parent->release();
    args.GetReturnValue().Set(BigInt::NewFromUnsigned(args.GetIsolate(), reinterpret_cast<uintptr_t>(child)));
}

bool write_png(const char* path, const platform::ViewSnapshot& s) {
    FILE* f = std::fopen(path, "wb");
    if (f == nullptr) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    bool ok = false;
    if (info != nullptr && setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, f);
        png_set_IHDR(png, info, static_cast<png_uint_32>(s.width), static_cast<png_uint_32>(s.height), 8,
                     PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
        png_write_info(png, info);
        for (int y = 0; y < s.height; ++y)
            png_write_row(png, const_cast<png_bytep>(&s.rgb[static_cast<size_t>(y) * s.width * 3]));
        png_write_end(png, nullptr);
        ok = true;
    }
    png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
    return std::fclose(f) == 0 && ok;
}

// snapshotView(view, path): writes what the view shows (8-bit sRGB) as a PNG
// file and returns {width, height}.
void snapshotView(const FunctionCallbackInfo<Value>& args) {
    Isolate* isolate = args.GetIsolate();
    Local<Context> context = isolate->GetCurrentContext();
    void* p = handle_arg(args, 0);
    if (p == nullptr) return;
    Local<String> path_s;
    if (!args[1]->IsString() || !args[1]->ToString(context).ToLocal(&path_s)) {
        isolate->ThrowException(v8::Exception::TypeError(text(isolate, "file path required")));
        return;
    }
    String::Utf8Value path(isolate, path_s);
    platform::ViewStub* view = platform::retain_live_view(p);
    if (view == nullptr) {
        isolate->ThrowException(v8::Exception::TypeError(text(isolate, "not a live view")));
        return;
    }
    const platform::ViewSnapshot snap = platform::snapshot_view(view);
    view->release();
    if (snap.width == 0 || !write_png(*path, snap)) {
        isolate->ThrowException(v8::Exception::Error(text(isolate, "snapshot could not be written")));
        return;
    }
    Local<Object> out = Object::New(isolate);
    if (out->Set(context, text(isolate, "width"), v8::Number::New(isolate, snap.width)).IsJust() &&
        out->Set(context, text(isolate, "height"), v8::Number::New(isolate, snap.height)).IsJust())
        args.GetReturnValue().Set(out);
}

void setAppleLanguages(const FunctionCallbackInfo<Value>& args) {
    Isolate* isolate = args.GetIsolate();
    Local<Context> context = isolate->GetCurrentContext();
    if (!args[0]->IsArray()) {
        isolate->ThrowException(v8::Exception::TypeError(text(isolate, "array of language codes required")));
        return;
    }
    Local<v8::Array> array = args[0].As<v8::Array>();
    std::vector<std::string> languages;
    for (uint32_t i = 0; i < array->Length(); ++i) {
        Local<Value> item;
        Local<String> s;
        if (!array->Get(context, i).ToLocal(&item) || !item->ToString(context).ToLocal(&s)) return;
        String::Utf8Value utf8(isolate, s);
        languages.emplace_back(*utf8 != nullptr ? *utf8 : "");
    }
    platform::UserDefaults::standard().set_string_list(platform::kAppleLanguages, std::move(languages));
}

void postNotification(const FunctionCallbackInfo<Value>& args) {
    Isolate* isolate = args.GetIsolate();
    Local<String> s;
    if (!args[0]->ToString(isolate->GetCurrentContext()).ToLocal(&s)) return;
    String::Utf8Value name(isolate, s);
    platform::NotificationCenter::default_center().post(*name != nullptr ? *name : "");
}

void publishFirstRender(const FunctionCallbackInfo<Value>& args) {
    double threads = 0, count = 0;
    if (!number_arg(args, 0, &threads) || !number_arg(args, 1, &count)) return;
    const int nThreads = meridplayer::to_int32(threads);
    const int perThread = meridplayer::to_int32(count);
    std::vector<std::thread> pool;
    for (int t = 0; t < nThreads; ++t) {
        pool.emplace_back([perThread] {
            for (int i = 0; i < perThread; ++i) publish_first_render();
        });
    }
    for (auto& th : pool) th.join();
}

void startPublishing(const FunctionCallbackInfo<Value>& args) {
    double threads = 0;
    if (!number_arg(args, 0, &threads)) return;
    for (int t = 0; t < meridplayer::to_int32(threads); ++t) {
        // Publishes until the process ends; the pause keeps the main queue
        // from growing faster than a script can take the states.
        std::thread([] {
            for (;;) {
                publish_first_render();
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }).detach();
    }
}

void Initialize(Local<Object> exports, Local<Value> /*module*/, void* /*priv*/) {
    Isolate* isolate = exports->GetIsolate();
    Local<Context> context = isolate->GetCurrentContext();
    struct Method {
        const char* name;
        v8::FunctionCallback fn;
    };
    static const Method methods[] = {
        {"createView", createView},
        {"releaseView", releaseView},
        {"viewInfo", viewInfo},
        {"addSubview", addSubview},
        {"snapshotView", snapshotView},
        {"setAppleLanguages", setAppleLanguages},
        {"postNotification", postNotification},
        {"publishFirstRender", publishFirstRender},
        {"startPublishing", startPublishing},
    };
    for (const Method& m : methods) {
        Local<v8::Function> fn = v8::FunctionTemplate::New(isolate, m.fn)->GetFunction(context).ToLocalChecked();
        if (exports->Set(context, text(isolate, m.name), fn).IsNothing()) return;
    }
}

node::node_module moduleRecord = {
    NODE_MODULE_VERSION, 0, nullptr, __FILE__, Initialize, nullptr, "tolvanTestHost", nullptr, nullptr,
};

struct Registration {
    Registration() { node_module_register(&moduleRecord); }
} registration;

}  // namespace
