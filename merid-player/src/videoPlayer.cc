// tolvanPlayerCore: the script host's access to the process's one player.
//
// The module keeps one CTolvanPlayer for the whole process, exposes it as 26
// methods on the exports object and hands every state the player reports to
// the JavaScript function given to listenState, on the JavaScript thread.
//
// Threads. Every method runs on the JavaScript thread, which is the process's
// main thread. The player reports states on engine threads (and on the
// posting thread for the first render); the report only copies the state and
// queues a block on the platform main queue. The queue's waker signals a
// libuv async handle on node's loop, whose callback drains the queue on the
// JavaScript thread, where the blocks call into JavaScript.
//
// Exit. The async handle is unreferenced, so the addon never keeps node
// alive: a script that waits for states keeps its own loop alive. At
// environment cleanup the waker is removed (the queue guarantees that no
// wake-up runs or starts afterwards), the handle is closed, blocks still
// queued are dropped and the function is released. The player stays: engine
// threads may still report while the process ends, and reporting only
// appends to the main queue, which lives until the very end.
#include <node.h>
#include <uv.h>
#include <v8.h>

#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "TolvanPlayer/CTolvanPlayer.h"
#include "addon_args.h"
#include "platform/main_queue.h"
#include "vur/stdout_line.h"

namespace {

using v8::BigInt;
using v8::Context;
using v8::Function;
using v8::FunctionCallbackInfo;
using v8::HandleScope;
using v8::Integer;
using v8::Isolate;
using v8::Local;
using v8::Number;
using v8::Object;
using v8::Persistent;
using v8::String;
using v8::Value;

// The process's one player: created by the first videoInit, never deleted.
CTolvanPlayer* player = nullptr;

// The function current for state delivery; its address is the player
// callback's user data.
Persistent<Value> persistentCallback;

// Delivery machinery, set up by Initialize on the JavaScript thread.
struct Delivery {
    Isolate* isolate = nullptr;
    uv_async_t* wake = nullptr;
    Persistent<Object> resource;  // the async resource of every delivery
    node::async_context asyncContext{};
    // Set by the cleanup hook: the blocks still queued are dropped (no waker
    // drains them any more, and one that ran anyway would deliver nothing).
    std::atomic<bool> closed{false};
};
Delivery delivery;

constexpr int kConfigBufferSize = 32768;

// --- small V8 helpers ---------------------------------------------------------

Local<String> text(Isolate* isolate, const char* s) {
    return String::NewFromUtf8(isolate, s != nullptr ? s : "").ToLocalChecked();
}

void throw_type_error(Isolate* isolate, const char* message) {
    isolate->ThrowException(v8::Exception::TypeError(text(isolate, message)));
}

void set_number(const FunctionCallbackInfo<Value>& args, double value) {
    args.GetReturnValue().Set(Number::New(args.GetIsolate(), value));
}

// The result of a method whose number argument is NaN or infinite: the value
// is refused and the player is left as it was.
constexpr int kRefusedNumber = -1;

enum class NumberArg { ok, threw, not_finite };

// Reads argument `i` as a number: threw when the conversion threw (the
// exception is then pending and the method returns at once).
NumberArg read_number(const FunctionCallbackInfo<Value>& args, int i, double* out) {
    Local<Context> context = args.GetIsolate()->GetCurrentContext();
    v8::Maybe<double> value = args[i]->NumberValue(context);
    if (value.IsNothing()) return NumberArg::threw;
    if (!std::isfinite(value.FromJust())) return NumberArg::not_finite;
    *out = value.FromJust();
    return NumberArg::ok;
}

// As read_number; false unless ok, and a number that is not finite makes
// kRefusedNumber the method's result.
bool number_arg(const FunctionCallbackInfo<Value>& args, int i, double* out) {
    const NumberArg r = read_number(args, i, out);
    if (r == NumberArg::not_finite) set_number(args, kRefusedNumber);
    return r == NumberArg::ok;
}

bool int32_arg(const FunctionCallbackInfo<Value>& args, int i, int32_t* out) {
    double d = 0;
    if (!number_arg(args, i, &d)) return false;
    *out = meridplayer::to_int32(d);
    return true;
}

bool float_arg(const FunctionCallbackInfo<Value>& args, int i, float* out) {
    double d = 0;
    if (!number_arg(args, i, &d)) return false;
    *out = meridplayer::to_float(d);
    return true;
}

// Reads argument `i` as a UTF-8 string; false when the conversion threw.
bool string_arg(const FunctionCallbackInfo<Value>& args, int i, std::string* out) {
    Isolate* isolate = args.GetIsolate();
    Local<String> s;
    if (!args[i]->ToString(isolate->GetCurrentContext()).ToLocal(&s)) return false;
    String::Utf8Value utf8(isolate, s);
    *out = *utf8 != nullptr ? std::string(*utf8, static_cast<size_t>(utf8.length())) : std::string();
    return true;
}

// A location or path: a string whose NUL characters become "%00", so that
// the text the player gets is the whole one (a NUL would end it early and
// name another file) and the engine refuses it as a location.
bool location_arg(const FunctionCallbackInfo<Value>& args, int i, std::string* out) {
    if (!string_arg(args, i, out)) return false;
    *out = meridplayer::escape_nul(*out);
    return true;
}

void set_field(Isolate* isolate, Local<Context> context, Local<Object> object, const char* name,
               Local<Value> value) {
    if (object->Set(context, text(isolate, name), value).IsNothing()) {
        // Only fails with an exception pending; the caller sees it.
    }
}

// --- state delivery -----------------------------------------------------------

// Runs on the JavaScript thread from the main queue.
void deliver(const std::string& name, int status, const CTolvanPlayerEvent& event,
             Persistent<Value>* callback) {
    if (delivery.closed.load(std::memory_order_acquire)) return;
    Isolate* isolate = delivery.isolate;
    HandleScope handles(isolate);
    Local<Value> current = callback->Get(isolate);
    if (current.IsEmpty() || !current->IsFunction()) return;
    Local<Function> fn = current.As<Function>();
    Local<Context> context;
    if (!fn->GetCreationContext().ToLocal(&context)) return;
    Context::Scope contextScope(context);
    // A top-level call into JavaScript: async hooks see the delivery, a throw
    // is treated as uncaught, and microtasks run when the scope closes.
    node::CallbackScope callbackScope(isolate, delivery.resource.Get(isolate), delivery.asyncContext);

    Local<Object> data = Object::New(isolate);
    set_field(isolate, context, data, "type", Integer::New(isolate, event.type));
    set_field(isolate, context, data, "arg1", Number::New(isolate, static_cast<double>(event.arg1)));
    set_field(isolate, context, data, "arg2", Number::New(isolate, static_cast<double>(event.arg2)));
    set_field(isolate, context, data, "argf1", Number::New(isolate, static_cast<double>(event.argf1)));
    Local<Object> state = Object::New(isolate);
    set_field(isolate, context, state, "status", Integer::New(isolate, status));
    set_field(isolate, context, state, "name", text(isolate, name.c_str()));
    set_field(isolate, context, state, "data", data);

    Local<Value> argv[1] = {state};
    if (fn->Call(context, v8::Null(isolate), 1, argv).IsEmpty()) {
        // Thrown: the callback scope hands the exception to the host.
    }
}

// The player's callback, on the reporting thread: copies and queues only. The
// engine's text is valid only during this call and is not passed on, so the
// queued record carries no pointer.
void videoStateListenCall(const char* name, int state, CTolvanPlayer* /*player*/, void* userData,
                          CTolvanPlayerEvent* event) {
    std::string ownedName = name != nullptr ? name : "";
    CTolvanPlayerEvent record{};
    if (event != nullptr) record = *event;
    record.msg = nullptr;
    auto* callback = static_cast<Persistent<Value>*>(userData);
    platform::main_queue().async([ownedName = std::move(ownedName), state, record, callback]() {
        deliver(ownedName, state, record, callback);
    });
}

void wake_main_thread(void* ctx) { uv_async_send(static_cast<uv_async_t*>(ctx)); }

void drain_main_queue(uv_async_t* /*handle*/) { platform::main_queue().drain(); }

void cleanup(void* /*arg*/) {
    delivery.closed.store(true, std::memory_order_release);
    // After this returns no uv_async_send runs or starts any more.
    platform::main_queue().clear_waker();
    if (delivery.wake != nullptr) {
        uv_close(reinterpret_cast<uv_handle_t*>(delivery.wake),
                 [](uv_handle_t* h) { delete reinterpret_cast<uv_async_t*>(h); });
        delivery.wake = nullptr;
    }
    persistentCallback.Reset();
    delivery.resource.Reset();
}

// --- the methods --------------------------------------------------------------

void videoInit(const FunctionCallbackInfo<Value>& args) {
    Isolate* isolate = args.GetIsolate();
    if (args.Length() < 1 || !args[0]->IsBigInt()) {
        throw_type_error(isolate, "Window handle (as BigInt) required");
        return;
    }
    const int64_t handle = args[0].As<BigInt>()->Int64Value();
    if (handle == 0) {
        char message[64];
        std::snprintf(message, sizeof message, "Invalid window handle: %lld", static_cast<long long>(handle));
        throw_type_error(isolate, message);
        return;
    }

    const std::string logArgument = meridplayer::current_log_argument();
    const std::string encodingArgument = meridplayer::current_subtitle_encoding_argument();
    if (player == nullptr) {
        const char* argv[] = {"--file-logging", logArgument.c_str(), "--log-verbose=3", encodingArgument.c_str()};
        player = new CTolvanPlayer(4, argv);
        // The handle goes to the engine as it is; the video output checks it.
        player->SetHWND(reinterpret_cast<void*>(static_cast<intptr_t>(handle)));
    }

    const bool remote = args[1]->BooleanValue(isolate);
    std::string location;
    if (!location_arg(args, 2, &location)) return;
    const bool hardwareDecoding = args[3]->BooleanValue(isolate);
    const bool dolbyP5 = args[5]->IsTrue();

    // Each flushed at once, so that it stays in order with node's own writes
    // to the same descriptor.
    vur::stdout_print("isDobviP5%d\n", dolbyP5 ? 1 : 0);
    vur::stdout_print("printf isDobviP5");

    // Failures show only through the player's states.
    if (remote) {
        player->OpenRemote(location.c_str(), hardwareDecoding, dolbyP5);
    } else {
        player->OpenLocal(location.c_str(), hardwareDecoding, dolbyP5);
    }
}

void videoPause(const FunctionCallbackInfo<Value>& args) { set_number(args, player != nullptr ? player->Pause() : 1); }

void videoPlay(const FunctionCallbackInfo<Value>& args) { set_number(args, player != nullptr ? player->Play() : 1); }

void getVideoDuration(const FunctionCallbackInfo<Value>& args) {
    set_number(args, player != nullptr ? player->GetDuration() : 0);
}

void setVideoDuration(const FunctionCallbackInfo<Value>& args) {
    if (player == nullptr) return set_number(args, 1);
    double ms = 0;
    if (!number_arg(args, 0, &ms)) return;
    set_number(args, player->SetTime(meridplayer::to_int64(ms)));
}

void setVideoPercentage(const FunctionCallbackInfo<Value>& args) {
    if (player == nullptr) return set_number(args, 1);
    float position = 0;
    if (!float_arg(args, 0, &position)) return;
    set_number(args, player->SetPosition(position));
}

void getVideoPlayingTime(const FunctionCallbackInfo<Value>& args) {
    set_number(args, player != nullptr ? player->GetTime() : 0);
}

void setVideoPlayerVolume(const FunctionCallbackInfo<Value>& args) {
    if (player == nullptr) return set_number(args, 1);
    int32_t volume = 0;
    if (!int32_arg(args, 0, &volume)) return;
    set_number(args, player->SetVolume(volume));
}

void getVideoPlayerVolume(const FunctionCallbackInfo<Value>& args) {
    args.GetReturnValue().Set(Integer::New(args.GetIsolate(), player != nullptr ? player->GetVolume() : 0));
}

void setVideoPlayerRate(const FunctionCallbackInfo<Value>& args) {
    if (player == nullptr) return set_number(args, 1);
    float rate = 0;
    if (!float_arg(args, 0, &rate)) return;
    set_number(args, player->SetRate(rate));
}

void setVideoPlayerLight(const FunctionCallbackInfo<Value>& args) {
    if (player == nullptr) return set_number(args, 1);
    int32_t type = 0;
    float value = 0;
    if (!int32_arg(args, 0, &type) || !float_arg(args, 1, &value)) return;
    // Wide enough for FLT_MAX in "%f" (39 digits and the fraction).
    char printed[64];
    std::snprintf(printed, sizeof printed, "%f", static_cast<double>(value));
    set_number(args, player->SetConfig(type, printed));
}

void getVideoPlayerConfig(const FunctionCallbackInfo<Value>& args) {
    Isolate* isolate = args.GetIsolate();
    if (player == nullptr) return args.GetReturnValue().Set(text(isolate, ""));
    double type = 0;
    switch (read_number(args, 0, &type)) {
        case NumberArg::threw: return;
        case NumberArg::not_finite: return args.GetReturnValue().Set(text(isolate, ""));
        case NumberArg::ok: break;
    }
    std::vector<char> buffer(kConfigBufferSize, '\0');
    player->GetConfig(meridplayer::to_int32(type), buffer.data(), kConfigBufferSize);
    buffer.back() = '\0';
    args.GetReturnValue().Set(text(isolate, buffer.data()));
}

// SetConfig with a fixed type and the text of argument 0.
void set_config_text(const FunctionCallbackInfo<Value>& args, int type) {
    if (player == nullptr) return set_number(args, 1);
    std::string value;
    if (!string_arg(args, 0, &value)) return;
    set_number(args, player->SetConfig(type, value.c_str()));
}

void setVideoPlayerSizeRate(const FunctionCallbackInfo<Value>& args) {
    set_config_text(args, PLAYER_CONFIG_ASPECT_RATIO);
}

void setVideoPlayerConfig(const FunctionCallbackInfo<Value>& args) {
    if (player == nullptr) return set_number(args, 1);
    int32_t type = 0;
    std::string value;
    if (!int32_arg(args, 0, &type) || !string_arg(args, 1, &value)) return;
    set_number(args, player->SetConfig(type, value.c_str()));
}

void checkoutMoviceCode(const FunctionCallbackInfo<Value>& args) { set_config_text(args, PLAYER_CONFIG_ASPECT_RATIO); }

void setMovicePlayerSpuSize(const FunctionCallbackInfo<Value>& args) {
    if (player == nullptr) return set_number(args, 1);
    float scale = 0;
    if (!float_arg(args, 0, &scale)) return;
    set_number(args, player->SetSpuTextScale(scale));
}

void setMovicePlayerSpuHeight(const FunctionCallbackInfo<Value>& args) {
    if (player == nullptr) return set_number(args, 1);
    float position = 0;
    if (!float_arg(args, 0, &position)) return;
    set_number(args, player->SetSpuTextPosition(position));
}

void addPlaybackSlave(const FunctionCallbackInfo<Value>& args) {
    if (player == nullptr) return set_number(args, 1);
    std::string location;
    int32_t type = 0;
    if (!location_arg(args, 0, &location) || !int32_arg(args, 1, &type)) return;
    const bool select = args[2]->BooleanValue(args.GetIsolate());
    set_number(args, player->AddPlaybackSlave(location.c_str(), type, select));
}

void getState(const FunctionCallbackInfo<Value>& args) { set_number(args, player != nullptr ? player->GetState() : 1); }

void getSourceErrorCode(const FunctionCallbackInfo<Value>& args) {
    set_number(args, player != nullptr ? player->GetSourceErrorCode() : 0);
}

void getSourceErrorMsg(const FunctionCallbackInfo<Value>& args) {
    Isolate* isolate = args.GetIsolate();
    char* message = player != nullptr ? player->GetSourceErrorMsg() : nullptr;
    args.GetReturnValue().Set(text(isolate, message));
    std::free(message);
}

void getPlayerStats(const FunctionCallbackInfo<Value>& args) {
    Isolate* isolate = args.GetIsolate();
    Local<Context> context = isolate->GetCurrentContext();
    CTolvanPlayerStats stats{};
    bool success = false;
    if (player != nullptr) {
        success = player->GetStats(&stats);
        if (!success) stats = CTolvanPlayerStats{};
    }
    Local<Object> result = Object::New(isolate);
    auto put = [&](const char* name, double value) { set_field(isolate, context, result, name, Number::New(isolate, value)); };
    put("i_read_bytes", stats.i_read_bytes);
    put("f_input_bitrate", stats.f_input_bitrate);
    put("i_demux_read_bytes", stats.i_demux_read_bytes);
    put("f_demux_bitrate", stats.f_demux_bitrate);
    put("i_demux_corrupted", stats.i_demux_corrupted);
    put("i_demux_discontinuity", stats.i_demux_discontinuity);
    put("i_decoded_video", stats.i_decoded_video);
    put("i_decoded_audio", stats.i_decoded_audio);
    put("i_displayed_pictures", stats.i_displayed_pictures);
    put("i_lost_pictures", stats.i_lost_pictures);
    put("i_played_abuffers", stats.i_played_abuffers);
    put("i_lost_abuffers", stats.i_lost_abuffers);
    put("i_sent_packets", stats.i_sent_packets);
    put("i_sent_bytes", stats.i_sent_bytes);
    put("f_send_bitrate", stats.f_send_bitrate);
    set_field(isolate, context, result, "success", v8::Boolean::New(isolate, success));
    args.GetReturnValue().Set(result);
}

void listenState(const FunctionCallbackInfo<Value>& args) {
    persistentCallback.Reset();
    persistentCallback.Reset(args.GetIsolate(), args[0]);
    // Before the first videoInit the function is only stored; the host
    // listens again once the player exists.
    if (player != nullptr) player->AddEventCallback(videoStateListenCall, &persistentCallback);
}

void videoStop(const FunctionCallbackInfo<Value>& /*args*/) {
    // The player reports "stopped" before Stop returns; it reaches the
    // function later, through the main queue.
    if (player != nullptr) player->Stop();
}

void getVersion(const FunctionCallbackInfo<Value>& args) {
    args.GetReturnValue().Set(text(args.GetIsolate(), get_core_version()));
}

void delPlaybackSlave(const FunctionCallbackInfo<Value>& args) {
    if (args.Length() < 2) {
        throw_type_error(args.GetIsolate(), "[SDK Error] DelPlaybackSlave requires 2 arguments");
        return;
    }
    if (player == nullptr) return set_number(args, -1);
    int32_t type = 0;
    int32_t trackId = 0;
    if (!int32_arg(args, 0, &type) || !int32_arg(args, 1, &trackId)) return;
    set_number(args, player->DelPlaybackSlave(type, trackId));
}

// --- registration -------------------------------------------------------------

void start_delivery(Isolate* isolate) {
    if (delivery.wake != nullptr) return;  // a second load in the same environment
    platform::main_queue().set_main_thread_here();
    delivery.isolate = isolate;
    delivery.closed.store(false, std::memory_order_release);

    Local<Object> resource = Object::New(isolate);
    delivery.resource.Reset(isolate, resource);
    delivery.asyncContext = node::EmitAsyncInit(isolate, resource, "tolvanPlayerCore:state");

    auto* wake = new uv_async_t;
    uv_async_init(node::GetCurrentEventLoop(isolate), wake, drain_main_queue);
    // Waiting for states never keeps node alive on its own.
    uv_unref(reinterpret_cast<uv_handle_t*>(wake));
    delivery.wake = wake;
    platform::main_queue().set_waker(wake_main_thread, wake);
    node::AddEnvironmentCleanupHook(isolate, cleanup, nullptr);
}

void Initialize(Local<Object> exports, Local<Value> /*module*/, void* /*priv*/) {
    Isolate* isolate = exports->GetIsolate();
    Local<Context> context = isolate->GetCurrentContext();
    start_delivery(isolate);

    struct Method {
        const char* name;
        v8::FunctionCallback fn;
    };
    static const Method methods[] = {
        {"videoInit", videoInit},
        {"videoPause", videoPause},
        {"videoPlay", videoPlay},
        {"getVideoDuration", getVideoDuration},
        {"setVideoDuration", setVideoDuration},
        {"setVideoPercentage", setVideoPercentage},
        {"getVideoPlayingTime", getVideoPlayingTime},
        {"setVideoPlayerVolume", setVideoPlayerVolume},
        {"getVideoPlayerVolume", getVideoPlayerVolume},
        {"setVideoPlayerRate", setVideoPlayerRate},
        {"setVideoPlayerLight", setVideoPlayerLight},
        {"getVideoPlayerConfig", getVideoPlayerConfig},
        {"setVideoPlayerSizeRate", setVideoPlayerSizeRate},
        {"setVideoPlayerConfig", setVideoPlayerConfig},
        {"checkoutMoviceCode", checkoutMoviceCode},
        {"setMovicePlayerSpuSize", setMovicePlayerSpuSize},
        {"setMovicePlayerSpuHeight", setMovicePlayerSpuHeight},
        {"addPlaybackSlave", addPlaybackSlave},
        {"getState", getState},
        {"getSourceErrorCode", getSourceErrorCode},
        {"getSourceErrorMsg", getSourceErrorMsg},
        {"getPlayerStats", getPlayerStats},
        {"listenState", listenState},
        {"videoStop", videoStop},
        {"getVersion", getVersion},
        {"delPlaybackSlave", delPlaybackSlave},
    };
    for (const Method& m : methods) {
        Local<Function> fn = v8::FunctionTemplate::New(isolate, m.fn)->GetFunction(context).ToLocalChecked();
        Local<String> name = text(isolate, m.name);
        fn->SetName(name);
        if (exports->Set(context, name, fn).IsNothing()) return;
    }
}

// The module record: the ABI version of the headers this file is compiled
// against, so that the node that built them loads it.
node::node_module moduleRecord = {
    NODE_MODULE_VERSION,  // nm_version
    0,                    // nm_flags
    nullptr,              // nm_dso_handle
    __FILE__,             // nm_filename
    Initialize,           // nm_register_func
    nullptr,              // nm_context_register_func
    "tolvanPlayerCore",   // nm_modname
    nullptr,              // nm_priv
    nullptr,              // nm_link
};

// Registered when the library is loaded, before node looks for the module.
struct Registration {
    Registration() { node_module_register(&moduleRecord); }
} registration;

}  // namespace
