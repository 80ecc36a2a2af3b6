#pragma once

#include <string>
#include <vector>

#include "DDImage/Hash.h"
#include "DDImage/Knob.h"
#include "DDImage/OutputContext.h"

namespace DD {
namespace Image {

class ViewerContext;

// A node of the host's graph. Opaque to operators; never freed while the process runs, so a
// Node* is never reused for another node.
class Node;

class Op {
public:
    // Registers an operator class with the host when constructed (usually as a static object of
    // the module that defines the class).
    class Description {
    public:
        typedef Op* (*Constructor)(Node* node);

        Description(const char* name, Constructor constructor, const char* build = nullptr);
        ~Description();
        Description(const Description&) = delete;
        Description& operator=(const Description&) = delete;

        const char* name() const { return m_name; }
        Constructor constructor() const { return m_constructor; }
        const char* build() const { return m_build; }

        // The latest registration of that class name; null when there is none.
        static const Description* find(const std::string& name);
        static std::vector<const Description*> all();

    private:
        const char* m_name;
        Constructor m_constructor;
        const char* m_build;
    };

    explicit Op(Node* node);
    virtual ~Op();
    Op(const Op&) = delete;
    Op& operator=(const Op&) = delete;

    virtual const char* Class() const = 0;
    virtual const char* node_help() const;
    virtual void knobs(Knob_Callback f);
    // Nonzero when the operator handled the change.
    virtual int knob_changed(Knob* k);
    virtual void append(Hash& hash);
    virtual int minimum_inputs() const;
    virtual int maximum_inputs() const;
    virtual int optional_input() const;
    virtual bool test_input(int input, Op* op) const;
    virtual Op* default_input(int input) const;
    virtual const char* input_label(int input, char* buffer) const;
    virtual int split_input(int input) const;
    virtual void inputContext(int input, int copy, OutputContext& context) const;
    // The context the user interface shows the input at (its handles in the viewer): a context of
    // the operator's own or context filled in. Null, the default, means that of the input's copy 0.
    virtual const OutputContext* inputUIContext(int input, OutputContext& context) const;
    // By default what the inputs the user interface shows answer.
    virtual int doAnyHandles(ViewerContext* context);
    // By default the inputs' handles, then each knob's build_handle, drawing those that answer true.
    virtual void build_handles(ViewerContext* context);
    // One input's handles in this viewer; by default the input operator's own, at the context
    // inputUIContext gives.
    virtual void add_input_handle(int input, ViewerContext* context);
    virtual int getViewableModes() const;

    Node* node() const { return m_node; }
    std::string node_name() const;
    Knob* knob(const char* name) const;
    Knob* knob(int index) const;
    // Asks each knob (without the no-handles flag) whether it has handles in this viewer; those
    // that answer true get draw_handle later in the pass.
    void build_knob_handles(ViewerContext* context);
    // add_input_handle for every input.
    void build_input_handles(ViewerContext* context);

    // Inputs: the upstream node's operator, or default_input when nothing usable is connected.
    int inputs() const;
    Op* input(int n) const;
    Op* input(int n, int copy) const;
    Op* input0() const { return input(0); }

    const OutputContext& outputContext() const { return m_context; }
    const OutputContext& uiContext() const;
    // Moves the operator (and, for the node's main operator, the user-interface frame) to the
    // context and stores its knobs there.
    void gotoContext(const OutputContext& context, bool update);

    void validate(bool forReal = true);
    void invalidate();
    bool valid() const { return m_valid; }
    // Class, knob values at the operator's frame (no-rerender knobs aside), every copy of each input,
    // append(). Kept until something it covers may have changed. On the user-interface thread only:
    // the kept hash is written without a lock.
    Hash hash() const;

    // A hint of how costly the operator is to compute; stored only.
    void slowness(int value) { m_slowness = value; }
    int slowness() const { return m_slowness; }

    bool panel_visible() const;
    bool node_selected() const;
    bool node_disabled() const;

    // Messages: '!' alert and 'i' information are shown verbatim; '?' asks yes or no and
    // answers true for yes. Needs no operator, so a refusing factory can show why.
    static bool message_f(char kind, const char* format, ...);
    void error(const char* format, ...);
    void warning(const char* format, ...);
    bool hasError() const { return !m_error.empty(); }
    const std::string& errorText() const { return m_error; }

    void progressMessage(const char* format, ...);
    void progressFraction(double fraction, int status = 0);
    bool cancelled() const;
    bool aborted() const;
    void abort() const;
    void cancel() const;

    // Host scripting: runs text (Python when py); with eval the result is the value's text.
    // A successful command holds the script lock until script_unlock().
    bool script_command(const char* command, bool py = true, bool eval = true) const;
    static const char* script_result(bool py = true);
    static void script_unlock();

protected:
    virtual void _validate(bool forReal);

private:
    friend struct OpAccess;
    // Afresh: every input's hash worked out again too, neither taking nor writing a kept one.
    Hash computeHash(bool afresh) const;

    Node* m_node;
    OutputContext m_context;
    // The hash as last worked out, for the host's tree as it was then (its version) at that context.
    mutable Hash m_hash;
    mutable unsigned long m_hashVersion = 0;
    mutable OutputContext m_hashContext;
    std::string m_error;
    bool m_valid = false;
    int m_slowness = 0;
};

}  // namespace Image
}  // namespace DD
