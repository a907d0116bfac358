// tolvanTestHost: the native side of the addon's tests and of the example
// script. Creates stand-in views, sets the user's languages, posts the
// first-render notification and publishes first-render messages from native
// threads. Built with the tests and never installed.
#include <node.h>
#include <v8.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "TolvanPlayer/event_bus.h"
#include "platform/defaults.h"
#include "platform/notifications.h"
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

void publish_first_render() { QBASELIB::event_bus::get_default()->Publish(send_person_token, "firstRender", "firstRender", 8); }

void createView(const FunctionCallbackInfo<Value>& args) {
    double w = 0, h = 0;
    if (!number_arg(args, 0, &w) || !number_arg(args, 1, &h)) return;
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
    double width = 0, height = 0;
    size_t subviews = 0;
    if (view != nullptr) {
        width = view->bounds().width;
        height = view->bounds().height;
        subviews = view->subviews().size();
        view->release();
    }
    bool ok = info->Set(context, text(isolate, "live"), v8::Boolean::New(isolate, view != nullptr)).IsJust() &&
              info->Set(context, text(isolate, "width"), v8::Number::New(isolate, width)).IsJust() &&
              info->Set(context, text(isolate, "height"), v8::Number::New(isolate, height)).IsJust() &&
              info->Set(context, text(isolate, "subviews"), v8::Number::New(isolate, static_cast<double>(subviews))).IsJust();
    if (ok) args.GetReturnValue().Set(info);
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
