/*
 * Loads the built VST3 bundle's shared object with dlopen and drives its audio effect through the
 * raw VST3 interfaces. The constructor runs ModuleEntry, gets the factory, creates the first
 * audio-effect class, initialises it and queries IAudioProcessor; ok() reports whether the whole
 * chain succeeded. After that, a caller uses setState (through MemoryStream), start, process once
 * per block, and stop; unload undoes the steps in reverse. The flags record which steps succeeded,
 * so unload undoes only those and can run twice. setState and start dereference the interfaces
 * without checks, so they require ok() first.
 */
#pragma once

// The built VST3 bundle driven through the plain VST3 interfaces, the way a DAW drives it: the
// test owns every channel pointer of ProcessData, so it can lay buffers out as a host does
// (each channel its own heap block of exactly the block length, unconnected pins sharing one
// silent or one scratch buffer, an output that is also an input), which JUCE's own hosting
// never does.

#define JUCE_VST3HEADERS_INCLUDE_HEADERS_ONLY 1
#include <juce_audio_processors/format_types/juce_VST3Headers.h>

#include <juce_core/juce_core.h>

#include <dlfcn.h>

#include <cstring>
#include <vector>

namespace PMTest
{
/** An IBStream over a memory block (state in and out). */
class MemoryStream : public Steinberg::IBStream
{
public:
    // The block is taken by value and moved in; position starts at 0, so reads begin at the first
    // byte.
    explicit MemoryStream (juce::MemoryBlock data = {}) : block (std::move (data)) {}
    virtual ~MemoryStream() = default;

    Steinberg::tresult PLUGIN_API queryInterface (const Steinberg::TUID iid, void** obj) override
    {
        if (Steinberg::FUnknownPrivate::iidEqual (iid, Steinberg::IBStream::iid)
            || Steinberg::FUnknownPrivate::iidEqual (iid, Steinberg::FUnknown::iid))
        {
            *obj = this;
            return Steinberg::kResultOk;
        }
        *obj = nullptr;
        return Steinberg::kNoInterface;
    }
    // The count stays at 1 and release never deletes, so the stream must outlive every use;
    // setState keeps it on the stack for exactly that call.
    Steinberg::uint32 PLUGIN_API addRef() override { return 1; }   // lives on the test's stack
    Steinberg::uint32 PLUGIN_API release() override { return 1; }

    Steinberg::tresult PLUGIN_API read (void* buffer, Steinberg::int32 numBytes, Steinberg::int32* numBytesRead) override
    {
        // n is the smaller of the request and the bytes left. For example, a 100-byte block at
        // position 90 with 32 requested reads 10 bytes. At the end n is at most 0, nothing is
        // copied, and the call still returns kResultOk.
        const auto n = (Steinberg::int32) std::min<juce::int64> (numBytes, (juce::int64) block.getSize() - position);
        if (n > 0)
            std::memcpy (buffer, juce::addBytesToPointer (block.getData(), position), (size_t) n);
        position += std::max (n, 0);
        if (numBytesRead != nullptr)
            *numBytesRead = std::max (n, 0);
        return Steinberg::kResultOk;
    }
    Steinberg::tresult PLUGIN_API write (void* buffer, Steinberg::int32 numBytes, Steinberg::int32* numBytesWritten) override
    {
        // Writing past the end grows the block. For example, 20 bytes at position 10 in a 16-byte
        // block resize it to 30.
        if ((size_t) (position + numBytes) > block.getSize())
            block.setSize ((size_t) (position + numBytes));
        std::memcpy (juce::addBytesToPointer (block.getData(), position), buffer, (size_t) numBytes);
        position += numBytes;
        if (numBytesWritten != nullptr)
            *numBytesWritten = numBytes;
        return Steinberg::kResultOk;
    }
    Steinberg::tresult PLUGIN_API seek (Steinberg::int64 pos, Steinberg::int32 mode, Steinberg::int64* result) override
    {
        // The base is 0 for a seek from the start, the position for a relative seek, and the size
        // otherwise. The result is clamped to 0..size, so a seek never extends the block. For
        // example, size 50 seeking -10 from the end gives 40, and +100 from there gives 50.
        const juce::int64 base = mode == kIBSeekSet ? 0 : mode == kIBSeekCur ? position : (juce::int64) block.getSize();
        position = juce::jlimit<juce::int64> (0, (juce::int64) block.getSize(), base + pos);
        if (result != nullptr)
            *result = position;
        return Steinberg::kResultOk;
    }
    Steinberg::tresult PLUGIN_API tell (Steinberg::int64* pos) override
    {
        if (pos != nullptr)
            *pos = position;
        return Steinberg::kResultOk;
    }

    // This is public so the caller can read back what the plug-in wrote.
    juce::MemoryBlock block;

private:
    juce::int64 position = 0;
};

/** One instance of the bundle's effect class, loaded, initialised and released by hand. */
class RawVst3Host
{
public:
    explicit RawVst3Host (const juce::File& bundle)
    {
        // Only the Linux x86_64 bundle layout is searched: Contents/x86_64-linux/<bundle name>.so.
        const auto so = bundle.getChildFile ("Contents").getChildFile ("x86_64-linux").getChildFile (bundle.getFileNameWithoutExtension() + ".so");
        // RTLD_NOW resolves every symbol at load time, so an unresolved one fails here instead of
        // mid-test; RTLD_LOCAL keeps the bundle's symbols out of the global namespace.
        library = dlopen (so.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr)
            return;
        using Entry = bool (*) (void*);
        using Factory = Steinberg::IPluginFactory* (*) ();
        // Each early return leaves processor null, so ok() is false. ModuleEntry must succeed
        // before the factory is touched.
        if (auto entry = (Entry) dlsym (library, "ModuleEntry"); entry == nullptr || ! entry (library))
            return;
        // This is set only after ModuleEntry succeeds, so unload calls ModuleExit only in that
        // case.
        entered = true;
        auto getFactory = (Factory) dlsym (library, "GetPluginFactory");
        factory = getFactory != nullptr ? getFactory() : nullptr;
        if (factory == nullptr)
            return;
        // Classes whose category is not the audio effect class are skipped. If creating the first
        // match fails, later classes are not tried.
        for (Steinberg::int32 i = 0; i < factory->countClasses(); ++i)
        {
            Steinberg::PClassInfo info;
            if (factory->getClassInfo (i, &info) != Steinberg::kResultOk
                || std::strcmp (info.category, kVstAudioEffectClass) != 0)
                continue;
            void* obj = nullptr;
            if (factory->createInstance (info.cid, Steinberg::Vst::IComponent::iid, &obj) != Steinberg::kResultOk)
                return;
            component = static_cast<Steinberg::Vst::IComponent*> (obj);
            break;
        }
        // component is still null when no audio-effect class was found. It is initialised with no
        // host context.
        if (component == nullptr || component->initialize (nullptr) != Steinberg::kResultOk)
            return;
        initialised = true;
        void* obj = nullptr;
        // The interface obtained here holds its own reference, which unload releases separately
        // from component's.
        if (component->queryInterface (Steinberg::Vst::IAudioProcessor::iid, &obj) == Steinberg::kResultOk)
            processor = static_cast<Steinberg::Vst::IAudioProcessor*> (obj);
    }

    // unload nulls every pointer it releases, so an explicit unload before destruction makes this
    // call do nothing more.
    ~RawVst3Host() { unload(); }

    bool ok() const { return processor != nullptr; }

    /** Hands the plug-in a state of its own (what its getStateInformation writes). */
    bool setState (const juce::MemoryBlock& state)
    {
        MemoryStream stream (state);
        return component->setState (&stream) == Steinberg::kResultOk;
    }

    /** The set-up a DAW makes before it plays: sample size, rate and longest block, the buses
        as the plug-in offers them, active and processing. */
    bool start (double rate, int maxBlock, bool offline = false)
    {
        // The fields are, in order: process mode, 32-bit samples, the longest block in samples,
        // and the sample rate.
        Steinberg::Vst::ProcessSetup setup { offline ? Steinberg::Vst::kOffline : Steinberg::Vst::kRealtime,
                                             Steinberg::Vst::kSample32, maxBlock, rate };
        // Kept so that every process call reports the same mode the set-up used.
        processMode = setup.processMode;
        if (processor->setupProcessing (setup) != Steinberg::kResultOk)
            return false;
        Steinberg::Vst::SpeakerArrangement in = 0, out = 0;
        // The results are ignored, so on failure the arrangement stays 0. The call hands the
        // plug-in back its own arrangement for its single input and output bus.
        processor->getBusArrangement (Steinberg::Vst::kInput, 0, in);
        processor->getBusArrangement (Steinberg::Vst::kOutput, 0, out);
        if (processor->setBusArrangements (&in, 1, &out, 1) != Steinberg::kResultOk)
            return false;
        component->activateBus (Steinberg::Vst::kAudio, Steinberg::Vst::kInput, 0, true);
        component->activateBus (Steinberg::Vst::kAudio, Steinberg::Vst::kOutput, 0, true);
        if (component->setActive (true) != Steinberg::kResultOk)
            return false;
        // active is set only once setActive has succeeded; the result of setProcessing is not
        // checked.
        active = true;
        processor->setProcessing (true);
        return true;
    }

    void stop()
    {
        // A stop without a completed start does nothing. Otherwise processing is switched off
        // before deactivation, the reverse of start, so start can follow again.
        if (! active)
            return;
        processor->setProcessing (false);
        component->setActive (false);
        active = false;
    }

    /** One process call with these channel pointers (64 per bus as the plug-in offers). */
    Steinberg::tresult process (std::vector<float*>& ins, std::vector<float*>& outs, int n)
    {
        // There is one bus each way, and each bus has as many channels as the vector holds. The
        // plug-in reads and writes through the caller's pointers directly, so each pointer must
        // hold at least n floats.
        Steinberg::Vst::AudioBusBuffers inBus, outBus;
        inBus.numChannels = (Steinberg::int32) ins.size();
        inBus.channelBuffers32 = ins.data();
        outBus.numChannels = (Steinberg::int32) outs.size();
        outBus.channelBuffers32 = outs.data();
        Steinberg::Vst::ProcessData data;
        data.processMode = processMode;
        data.symbolicSampleSize = Steinberg::Vst::kSample32;
        data.numSamples = n;
        data.numInputs = 1;
        data.numOutputs = 1;
        data.inputs = &inBus;
        data.outputs = &outBus;
        return processor->process (data);
    }

    void unload()
    {
        // Teardown runs in reverse of construction: the interfaces are released first, then the
        // factory, and the library is closed only after ModuleExit.
        stop();
        if (processor != nullptr)
            processor->release();
        processor = nullptr;
        if (component != nullptr)
        {
            if (initialised)
                component->terminate();
            component->release();
        }
        component = nullptr;
        if (factory != nullptr)
            factory->release();
        factory = nullptr;
        if (library != nullptr)
        {
            if (entered)
                if (auto exit = (bool (*)()) dlsym (library, "ModuleExit"))
                    exit();
            dlclose (library);
        }
        library = nullptr;
    }

private:
    void* library = nullptr;
    // These flags record which construction and start steps succeeded, so teardown mirrors only
    // those steps.
    bool entered = false, initialised = false, active = false;
    Steinberg::int32 processMode = Steinberg::Vst::kRealtime;
    Steinberg::IPluginFactory* factory = nullptr;
    Steinberg::Vst::IComponent* component = nullptr;
    Steinberg::Vst::IAudioProcessor* processor = nullptr;
};
} // namespace PMTest
