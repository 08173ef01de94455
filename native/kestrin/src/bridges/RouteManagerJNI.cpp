// JNI exports of the network library: the native side of com.ostrel.networking.RouteManagerAPI.
// Each export converts its Java arguments, calls one C export and converts the result back; the
// records become objects of the inner mirror classes. The exports throw nothing of their own: a
// Java exception raised by a JNI call (a missing mirror class, field or constructor, no memory)
// ends the export at once and stays pending for the caller; any other failure is -1 or null.
// Any thread attached to the JVM; no lock. No state between calls.
#include <jni.h>

#include <cstddef>
#include <cwchar>
#include <new>
#include <string>
#include <vector>

#include "bridges/JniText.h"
#include "bridges/NativeRouteManagerAPI.h"

using bridges::JavaText;
using bridges::toJavaString;

#define KESTRIN_JNI(type, name)                       \
    extern "C" __attribute__((visibility("default"))) \
    JNIEXPORT type JNICALL Java_com_ostrel_networking_RouteManagerAPI_##name

namespace {

const char* const kAdapterEntityClass = "com/ostrel/networking/RouteManagerAPI$AdapterEntity";
const char* const kGateWayInfoClass = "com/ostrel/networking/RouteManagerAPI$GateWayInfo";
const char* const kMirrorConstructor = "(Lcom/ostrel/networking/RouteManagerAPI;)V";

bool pending(JNIEnv* env) { return env->ExceptionCheck() == JNI_TRUE; }

// Owns a local reference; deleting one is allowed with an exception pending.
template <class T>
class Local {
public:
    Local(JNIEnv* env, T ref) : env(env), ref(ref) {}
    ~Local() {
        if (ref != nullptr) {
            env->DeleteLocalRef(ref);
        }
    }
    Local(const Local&) = delete;
    Local& operator=(const Local&) = delete;

    T get() const { return ref; }
    // Hands the reference to the caller.
    T release() {
        T taken = ref;
        ref = nullptr;
        return taken;
    }

private:
    JNIEnv* env;
    T ref;
};

// Gives back blocks of the C exports: every entity's DNS block, then the array (or the single
// entity), also when the conversion stops early or throws.
class EntityBlocks {
public:
    EntityBlocks(AdapterEntity* entities, int count) : entities(entities), count(count) {}
    ~EntityBlocks() {
        if (entities == nullptr) {
            return;
        }
        for (int i = 0; i < count; ++i) {
            ReleaseArray(entities[i].DNS);
        }
        ReleaseArray(entities);
    }
    EntityBlocks(const EntityBlocks&) = delete;
    EntityBlocks& operator=(const EntityBlocks&) = delete;

private:
    AdapterEntity* entities;
    int count;
};

class Block {
public:
    explicit Block(void* block) : block(block) {}
    ~Block() { ReleaseArray(block); }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

private:
    void* block;
};

// A record text up to its terminator, at most the field's 512 characters, narrowed.
std::string narrowed(const wchar_t (&text)[512]) {
    return to_string(std::wstring(text, wcsnlen(text, 512)));
}

// The field of `object`'s class; null with the look-up's exception pending when it is missing.
jfieldID getFieldId(JNIEnv* env, jobject object, const char* name, const char* signature) {
    const Local<jclass> type(env, env->GetObjectClass(object));
    if (type.get() == nullptr || pending(env)) {
        return nullptr;
    }
    const jfieldID field = env->GetFieldID(type.get(), name, signature);
    return pending(env) ? nullptr : field;
}

bool setIntField(JNIEnv* env, jobject object, const char* name, jint value) {
    const jfieldID field = getFieldId(env, object, name, "I");
    if (field == nullptr) {
        return false;
    }
    env->SetIntField(object, field, value);
    return true;
}

bool setBoolField(JNIEnv* env, jobject object, const char* name, bool value) {
    const jfieldID field = getFieldId(env, object, name, "Z");
    if (field == nullptr) {
        return false;
    }
    env->SetBooleanField(object, field, value ? JNI_TRUE : JNI_FALSE);
    return true;
}

bool setStringField(JNIEnv* env, jobject object, const char* name, const wchar_t (&text)[512]) {
    const jfieldID field = getFieldId(env, object, name, "Ljava/lang/String;");
    if (field == nullptr) {
        return false;
    }
    const Local<jstring> string(env, toJavaString(env, narrowed(text)));
    if (string.get() == nullptr || pending(env)) {
        return false;
    }
    env->SetObjectField(object, field, string.get());
    return true;
}

bool setStringArrayField(JNIEnv* env, jobject object, const char* name,
                         const std::vector<std::string>& texts) {
    const jfieldID field = getFieldId(env, object, name, "[Ljava/lang/String;");
    if (field == nullptr) {
        return false;
    }
    const Local<jclass> stringClass(env, env->FindClass("java/lang/String"));
    if (stringClass.get() == nullptr || pending(env)) {
        return false;
    }
    const Local<jobjectArray> array(
        env, env->NewObjectArray(static_cast<jsize>(texts.size()), stringClass.get(), nullptr));
    if (array.get() == nullptr || pending(env)) {
        return false;
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const Local<jstring> string(env, toJavaString(env, texts[i]));
        if (string.get() == nullptr || pending(env)) {
            return false;
        }
        env->SetObjectArrayElement(array.get(), static_cast<jsize>(i), string.get());
        if (pending(env)) {
            return false;
        }
    }
    env->SetObjectField(object, field, array.get());
    return true;
}

// A mirror class and its constructor, looked up once per export call.
class MirrorClass {
public:
    MirrorClass(JNIEnv* env, const char* name) : env(env), type(env, env->FindClass(name)) {
        if (type.get() == nullptr || pending(env)) {
            return;
        }
        constructor = env->GetMethodID(type.get(), "<init>", kMirrorConstructor);
        if (pending(env)) {
            constructor = nullptr;
        }
    }

    bool found() const { return constructor != nullptr; }
    jclass get() const { return type.get(); }

    // A new instance belonging to `outer`; null with the JVM's exception pending on failure.
    jobject createObject(jobject outer) const {
        const jobject object = env->NewObject(type.get(), constructor, outer);
        if (pending(env)) {
            if (object != nullptr) {
                env->DeleteLocalRef(object);
            }
            return nullptr;
        }
        return object;
    }

    // An array of `count` elements, all null until filled; null on failure.
    jobjectArray createObjectArray(jsize count) const {
        const jobjectArray array = env->NewObjectArray(count, type.get(), nullptr);
        if (pending(env)) {
            if (array != nullptr) {
                env->DeleteLocalRef(array);
            }
            return nullptr;
        }
        return array;
    }

private:
    JNIEnv* env;
    Local<jclass> type;
    jmethodID constructor = nullptr;
};

// The fields in the order the mirror lists them; the first that cannot be set ends it (false).
bool fillAdapterEntity(JNIEnv* env, jobject o, const AdapterEntity& entity) {
    bool set = setIntField(env, o, "Index", entity.Index) &&
               setIntField(env, o, "InterfaceIndex", entity.InterfaceIndex) &&
               setIntField(env, o, "DnsArraySize", entity.DnsArraySize) &&
               setIntField(env, o, "Metric", entity.Metric) &&
               setBoolField(env, o, "IsDHCPEnabled", entity.IsDHCPEnabled != 0) &&
               setStringField(env, o, "Caption", entity.Caption) &&
               setStringField(env, o, "UUID", entity.UUID) &&
               setStringField(env, o, "IPAddress", entity.IPAddress) &&
               setStringField(env, o, "NetMask", entity.NetMask) &&
               setStringField(env, o, "DefaultIPGateway", entity.DefaultIPGateway) &&
               setBoolField(env, o, "IsAutoDNS", entity.IsAutoDNS != 0);
    if (set && entity.DnsArraySize > 0 && entity.DNS != nullptr) {
        std::vector<std::string> servers;
        for (int i = 0; i < entity.DnsArraySize; ++i) {
            servers.push_back(narrowed(entity.DNS[i]));
        }
        set = setStringArrayField(env, o, "DNS", servers);
    }
    return set;
}

bool fillGatewayInfo(JNIEnv* env, jobject o, const GateWayInfo& info) {
    return setIntField(env, o, "Metric1", info.Metric1) &&
           setIntField(env, o, "InterfaceIndex", info.InterfaceIndex) &&
           setStringField(env, o, "NextHop", info.NextHop) &&
           setStringField(env, o, "Mask", info.Mask) &&
           setStringField(env, o, "NetworkDestination", info.NetworkDestination) &&
           setStringField(env, o, "InterfaceName", info.InterfaceName);
}

// A new mirror of `record` belonging to `outer`; null when it cannot be made or filled.
template <class Record, class Fill>
jobject convert(JNIEnv* env, jobject outer, const MirrorClass& mirror, const Record& record,
                Fill fill) {
    Local<jobject> object(env, mirror.createObject(outer));
    if (object.get() == nullptr || !fill(env, object.get(), record)) {
        return nullptr;
    }
    return object.release();
}

// A Java array of the mirrors of `records`; null for no records or when a step fails.
template <class Record, class Fill>
jobjectArray convertAll(JNIEnv* env, jobject outer, const char* className, const Record* records,
                        int count, Fill fill) {
    if (records == nullptr || count <= 0) {
        return nullptr;
    }
    const MirrorClass mirror(env, className);
    if (!mirror.found()) {
        return nullptr;
    }
    Local<jobjectArray> array(env, mirror.createObjectArray(count));
    if (array.get() == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < count; ++i) {
        const Local<jobject> element(env, convert(env, outer, mirror, records[i], fill));
        if (element.get() == nullptr) {
            return nullptr;
        }
        env->SetObjectArrayElement(array.get(), i, element.get());
        if (pending(env)) {
            return nullptr;
        }
    }
    return array.release();
}

// A DNS-over-DHCP request placed so that its list is aligned: the record is packed to 4 bytes,
// which would leave the std::vector at an address that is not a multiple of its alignment.
class AlignedRequest {
public:
    AlignedRequest() : request(new (storage + kShift) DNSOverDHCP()) {}
    ~AlignedRequest() { request->~DNSOverDHCP(); }
    AlignedRequest(const AlignedRequest&) = delete;
    AlignedRequest& operator=(const AlignedRequest&) = delete;

    DNSOverDHCP& operator*() const { return *request; }

private:
    static constexpr std::size_t kListAlignment = alignof(std::vector<std::string>);
    static constexpr std::size_t kShift =
        (kListAlignment - offsetof(DNSOverDHCP, DNS) % kListAlignment) % kListAlignment;

    alignas(kListAlignment) unsigned char storage[sizeof(DNSOverDHCP) + kShift];
    DNSOverDHCP* request;
};

// Runs an export's body; what it throws ends the export with `failure`.
template <class Result, class Body>
Result guarded(Result failure, Body body) {
    try {
        return body();
    } catch (...) {
        return failure;
    }
}

// The Strings of a route record; absent fields stay null.
struct RouteTexts {
    jstring destination = nullptr, mask = nullptr, gateway = nullptr, metric = nullptr,
            interfaceIndex = nullptr;
};

// `call` with the route record of `texts`, its result widened: -1 when a text cannot be read.
template <class Call>
jlong routeExport(JNIEnv* env, Call call, const RouteTexts& texts) {
    return guarded<jlong>(-1, [&]() -> jlong {
        const JavaText destination(env, texts.destination), mask(env, texts.mask),
            gateway(env, texts.gateway), metric(env, texts.metric),
            interfaceIndex(env, texts.interfaceIndex);
        if (destination.failed() || mask.failed() || gateway.failed() || metric.failed() ||
            interfaceIndex.failed()) {
            return -1;
        }
        NetworkRoute route;
        InitNetworkRoute(&route);
        route.NetworkDestAddress = destination.get();
        route.Mask = mask.get();
        route.GatewayAddress = gateway.get();
        route.Metric = metric.get();
        route.InterfaceIndex = interfaceIndex.get();
        return call(&route);
    });
}

// `call` with the text of `string` (null for null), its result widened: -1 when the text cannot
// be read.
template <class Call>
jlong textExport(JNIEnv* env, Call call, jstring string) {
    return guarded<jlong>(-1, [&]() -> jlong {
        const JavaText text(env, string);
        return text.failed() ? -1 : call(text.get());
    });
}

template <class Call>
jlong textExport(JNIEnv* env, Call call, jstring first, jstring second) {
    return guarded<jlong>(-1, [&]() -> jlong {
        const JavaText one(env, first), two(env, second);
        return one.failed() || two.failed() ? -1 : call(one.get(), two.get());
    });
}

template <class Call>
jlong plainExport(Call call) {
    return guarded<jlong>(-1, [&]() -> jlong { return call(); });
}

}  // namespace

KESTRIN_JNI(jobjectArray, GetAllNetInterfaces)(JNIEnv* env, jobject self) {
    return guarded<jobjectArray>(nullptr, [&] {
        int count = 0;
        AdapterEntity* entities = GetAllNetInterfaces(&count);
        const EntityBlocks release(entities, count);
        return convertAll(env, self, kAdapterEntityClass, entities, count, fillAdapterEntity);
    });
}

KESTRIN_JNI(jint, GetNetAdapterAvailability)(JNIEnv* env, jobject, jstring name) {
    return guarded<jint>(-1, [&] {
        const JavaText text(env, name);
        return text.failed() ? -1 : GetNetAdapterAvailability(text.get());
    });
}

KESTRIN_JNI(jobject, GetNetInterfaceByID)(JNIEnv* env, jobject self, jstring id) {
    return guarded<jobject>(nullptr, [&]() -> jobject {
        const JavaText text(env, id);
        if (text.failed()) {
            return nullptr;
        }
        AdapterEntity* entity = GetNetInterfaceByID(text.get());
        if (entity == nullptr) {
            return nullptr;
        }
        const EntityBlocks release(entity, 1);
        const MirrorClass mirror(env, kAdapterEntityClass);
        return mirror.found() ? convert(env, self, mirror, *entity, fillAdapterEntity) : nullptr;
    });
}

KESTRIN_JNI(jobjectArray, DefaultGateways)(JNIEnv* env, jobject self) {
    return guarded<jobjectArray>(nullptr, [&] {
        int count = 0;
        GateWayInfo* gateways = DefaultGateways(&count);
        const Block release(gateways);
        return convertAll(env, self, kGateWayInfoClass, gateways, count, fillGatewayInfo);
    });
}

KESTRIN_JNI(jlong, SetDNSForAdapter)(JNIEnv* env, jobject, jstring dnsList, jstring adapterName) {
    return textExport(env, SetDNSForAdapter, dnsList, adapterName);
}

KESTRIN_JNI(jlong, SetDNS)(JNIEnv* env, jobject, jstring dnsList) {
    return textExport(env, SetDNS, dnsList);
}

KESTRIN_JNI(jlong, RestoreDNSForAdapter)
(JNIEnv* env, jobject, jstring dnsList, jstring adapterName) {
    return textExport(env, RestoreDNSForAdapter, dnsList, adapterName);
}

KESTRIN_JNI(jlong, RemoveDNS)(JNIEnv* env, jobject, jstring dnsList) {
    return textExport(env, RemoveDNS, dnsList);
}

KESTRIN_JNI(jlong, SubscribeDNSChanges)(JNIEnv*, jobject) {
    return plainExport(SubscribeDNSChanges);
}

KESTRIN_JNI(jlong, UnsubscribeDNSChanges)(JNIEnv*, jobject) {
    return plainExport(UnsubscribeDNSChanges);
}

KESTRIN_JNI(jlong, DhcpToStatic)(JNIEnv* env, jobject, jstring adapterName) {
    return textExport(env, DhcpToStatic, adapterName);
}

KESTRIN_JNI(jlong, StaticToDhcp)(JNIEnv* env, jobject, jstring adapterName) {
    return textExport(env, StaticToDhcp, adapterName);
}

KESTRIN_JNI(jlong, SetDefaultGateway)
(JNIEnv* env, jobject, jstring gateway, jstring mask, jstring metric, jstring interfaceIndex) {
    return routeExport(env, SetDefaultGateway, {nullptr, mask, gateway, metric, interfaceIndex});
}

KESTRIN_JNI(jlong, RemoveDefaultGateway)(JNIEnv*, jobject) {
    return plainExport(RemoveDefaultGateway);
}

KESTRIN_JNI(jlong, SetDefaultGatewayForAddress)
(JNIEnv* env, jobject, jstring destination, jstring mask, jstring gateway) {
    return routeExport(env, SetDefaultGateway, {destination, mask, gateway});
}

KESTRIN_JNI(jlong, RemoveDefaultGatewayForAddress)
(JNIEnv* env, jobject, jstring destination, jstring mask) {
    return routeExport(env, RemoveDefaultGatewayForAddress, {destination, mask});
}

KESTRIN_JNI(jlong, RemoveDefaultGatewayForAddressAndGateway)
(JNIEnv* env, jobject, jstring destination, jstring mask, jstring gateway) {
    return routeExport(env, RemoveDefaultGatewayForAddress, {destination, mask, gateway});
}

KESTRIN_JNI(jlong, SetDNSOverDHCP)
(JNIEnv* env, jobject, jstring adapterName, jint mode, jobjectArray dns) {
    return guarded<jlong>(-1, [&]() -> jlong {
        if (adapterName == nullptr || dns == nullptr) {
            return -1;
        }
        const AlignedRequest aligned;
        DNSOverDHCP& request = *aligned;
        {
            const JavaText name(env, adapterName);
            if (name.failed()) {
                return -1;
            }
            // At most 511 characters: the zeroed record keeps the terminator.
            const char* source = name.get();
            std::mbstate_t state{};
            if (std::mbsrtowcs(request.Adapter, &source, 511, &state) ==
                static_cast<std::size_t>(-1)) {
                return -1;
            }
        }
        request.Mode = mode;
        const jsize count = env->GetArrayLength(dns);
        for (jsize i = 0; i < count; ++i) {
            const Local<jstring> item(env,
                                      static_cast<jstring>(env->GetObjectArrayElement(dns, i)));
            if (pending(env) || item.get() == nullptr) {
                return -1;  // a null server is no address: the request is refused
            }
            const JavaText server(env, item.get());
            if (server.failed()) {
                return -1;
            }
            request.DNS.emplace_back(server.get());
        }
        return SetDNSOverDHCP(&request);
    });
}
