/*
 * Embeds a Python interpreter that runs the host's node commands and gives them the session's
 * nodes and knobs through an embedded nuke module. install sets the session and makes runCommand
 * the runtime's script runner; the first command starts the interpreter, and each command pushes
 * its node for thisNode and runs in __main__'s globals. The Python wrappers hold a node pointer
 * and a knob name and look them up again on every call. Knob writes join the undo step through
 * recorded, and a host abort raised inside Python is kept in g_hostFailure and rethrown once the
 * script returns. An audit hook put in before any script refuses network, process and
 * library-loading events, and writes outside the session folder.
 */
#include "hostsim/python/python_host.h"

#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <atomic>
#include <csignal>
#include <exception>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "DDImage/Op.h"
#include "DDImage/Table_KnobI.h"
#include "hostsim/interrupts.h"
#include "hostsim/session.h"
#include "kit/knob_data.h"
#include "kit/runtime.h"
#include "kit/script_text.h"

namespace py = pybind11;

namespace hostsim {
namespace python {

namespace kit = DD::Image::kit;
using DD::Image::Knob;
using DD::Image::Node;

namespace {

// Set by install and cleared by uninstall; the module's functions reach it through session(),
// which throws when there is none.
Session* g_session = nullptr;
std::vector<Node*> g_thisNode;             // the node whose command runs, innermost last
std::exception_ptr g_hostFailure;          // a host abort raised inside Python, rethrown after it
std::atomic<bool> g_interruptible{false};  // the interpreter runs and takes interrupts as KeyboardInterrupt
std::string g_startFailure;                // why the interpreter could not be made ready; empty once it is

[[noreturn]] void noSession() { throw std::runtime_error("no host session"); }

Session& session() {
    if (!g_session) noSession();
    return *g_session;
}

// Host aborts (unanswered questions, runaway nesting) end the whole action, not just the script.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
    // pybind11 passes a C++ exception into Python as a Python error, which the script could catch;
    // keeping it here lets runCommand rethrow it after the script whatever the script did with it.
    try {
        return f();
    } catch (const kit::UnansweredQuestion&) {
        g_hostFailure = std::current_exception();
        throw;
    } catch (const kit::PressDepthExceeded&) {
        g_hostFailure = std::current_exception();
        throw;
    }
}

// A raw node pointer; live() checks the node's deleted flag first, so a handle kept from an
// earlier command raises ValueError once the node is deleted.
struct PyNode {
    Node* node;
    Node* live() const {
        if (!node || node->deleted) throw py::value_error("the node was deleted");
        return node;
    }
};

// Keeps the knob's name, not a Knob pointer, and finds it again on each call, so a knob the node
// no longer has raises ValueError.
struct PyKnob {
    Node* node;
    std::string name;
    Knob* live() const {
        if (!node || node->deleted) throw py::value_error("the node was deleted");
        Knob* k = node->findKnob(name);
        if (!k) throw py::value_error("no knob " + name);
        return k;
    }
};

// A script's knob writes are the user's edits made through the host, which records them as it
// records a user's: each joins the open undo step or opens one, so that a script button's press
// undoes as one step.
template <class Write>
auto recorded(Knob* k, Write&& write) -> decltype(write()) {
    // add_to_undo joins or opens the undo step; the guard's destructor calls stop_add_to_undo when
    // write returns or throws, so a failed write does not leave recording on.
    struct StopRecording {
        Knob* knob;
        ~StopRecording() { knob->stop_add_to_undo(); }
    };
    k->add_to_undo();
    const StopRecording stop{k};
    return write();
}

// The frames, parsed once when the Python object is made.
struct FrameRanges {
    std::vector<int> frames;
};

// One channel's keys, read when asked: the knob may change between calls.
struct AnimationCurve {
    PyKnob knob;
    int channel;
};

// A key's time x and its value y, copied out for Python.
struct AnimationKey {
    double x, y;
};

// The Python type follows the knob: text knobs and menus give str, knobs without channels give
// their script text, a given channel gives float, a single channel gives bool, int or float by
// kind, and several channels give a list of floats.
py::object knobValue(const PyKnob& pk, py::object channel) {
    Knob* k = pk.live();
    auto& d = k->data();
    if (d.holdsText()) return py::str(k->get_text());
    if (d.kind == DD::Image::ENUMERATION_KNOB) return py::str(k->enumerationKnob()->getSelectedItemString());
    if (k->channels() == 0) {
        std::ostringstream out;
        k->to_script(out, nullptr, false);
        return py::str(out.str());
    }
    if (!channel.is_none()) return py::float_(k->get_value(channel.cast<int>()));
    if (k->channels() == 1) {
        if (d.kind == DD::Image::BOOL_KNOB) return py::bool_(k->get_value() != 0);
        if (d.kind == DD::Image::INT_KNOB) return py::int_(static_cast<long long>(k->get_value()));
        return py::float_(k->get_value());
    }
    py::list values;
    for (int c = 0; c < k->channels(); ++c) values.append(k->get_value(c));
    return values;
}

// A text knob takes str() of any value; a menu takes a str as its item through from_script; a list
// or tuple sets channels in order from 0; anything else is one number for the given channel, where
// -1, setValue's default, is passed on as it is.
void writeKnobValue(Knob* k, py::object value, int channel) {
    auto& d = k->data();
    if (d.holdsText()) {
        k->set_text(py::str(value).cast<std::string>().c_str());
        return;
    }
    if (d.kind == DD::Image::ENUMERATION_KNOB && py::isinstance<py::str>(value)) {
        if (!k->from_script(value.cast<std::string>().c_str())) throw py::value_error("no such menu item");
        return;
    }
    if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
        int c = 0;
        for (auto v : value) k->set_value(v.cast<double>(), c++);
        return;
    }
    if (!k->set_value(value.cast<double>(), channel)) throw py::value_error("no channel " + std::to_string(channel));
}

// Looks the knob up again, then writes under recorded so the edit joins the undo step.
void setKnobValue(const PyKnob& pk, py::object value, int channel) {
    Knob* k = pk.live();
    recorded(k, [&] { writeKnobValue(k, value, channel); });
}

// Returns the live knob and sets t to its table interface; a knob without one raises TypeError, so
// callers use t without testing it.
Knob* tableOf(const PyKnob& pk, DD::Image::Table_KnobI*& t) {
    Knob* k = pk.live();
    t = k->tableKnob();
    if (!t) throw py::type_error("knob " + pk.name + " is not a table");
    return k;
}

// Run in __main__ at the start. _zp_inside resolves a path with realpath and accepts it only when
// it is the session folder or inside it; rstrip plus os.sep keeps "/data/sess2" from counting as
// inside "/data/sess". With no folder set, only integer file descriptors pass. The folder is read
// from _zp_host on each check, so setFolder takes effect later. Opens whose mode or flags write
// are checked, and for file-changing events the first two arguments, such as a rename's source and
// target.
const char* AUDIT_HOOK = R"(
import os, sys

def _zp_inside(path):
    folder = _zp_host.folder
    if not folder or isinstance(path, int):
        return isinstance(path, int)
    try:
        path = os.path.realpath(os.fsdecode(path))
    except Exception:
        return False
    return path == folder or path.startswith(folder.rstrip(os.sep) + os.sep)

_ZP_REFUSED = ('socket.__new__', 'socket.connect', 'socket.bind', 'socket.getaddrinfo', 'subprocess.Popen',
               'os.system', 'os.exec', 'os.posix_spawn', 'os.spawn', 'os.fork', 'os.forkpty', 'pty.spawn',
               'ctypes.dlopen', 'webbrowser.open')
_ZP_PATH_EVENTS = ('os.remove', 'os.rename', 'os.rmdir', 'os.mkdir', 'os.truncate', 'os.chmod', 'os.link',
                   'os.symlink', 'shutil.rmtree', 'shutil.move', 'shutil.copyfile')

def _zp_audit(event, args):
    if event in _ZP_REFUSED:
        raise PermissionError('refused by the host: ' + event)
    if event == 'open':
        path, mode, flags = args
        writing = (mode is not None and any(c in mode for c in 'wax+')) or (
            mode is None and flags & (os.O_WRONLY | os.O_RDWR | os.O_CREAT | os.O_APPEND | os.O_TRUNC))
        if writing and not _zp_inside(path):
            raise PermissionError('refused by the host: writing ' + str(path))
    elif event in _ZP_PATH_EVENTS:
        for path in args[:2]:
            if isinstance(path, (str, bytes, os.PathLike)) and not _zp_inside(path):
                raise PermissionError('refused by the host: ' + event + ' ' + str(path))

import _zp_host
sys.addaudithook(_zp_audit)
)";

// The session's folder, the one place scripts may write to; none without a session folder. Set on
// the module imported at the start, without an import that could run Python code.
void setFolder() {
    // weakly_canonical resolves the folder much as the hook's realpath resolves the paths it
    // compares, so a relative or linked folder still matches.
    std::string folder;
    if (g_session && !g_session->options().folder.empty())
        folder = std::filesystem::weakly_canonical(g_session->options().folder).string();
    // PyImport_GetModule looks only in sys.modules and returns a new reference, stolen below; null
    // means the module is not imported yet, and any error it set is cleared.
    PyObject* host = PyImport_GetModule(py::str("_zp_host").ptr());
    if (!host) {
        PyErr_Clear();
        return;
    }
    py::reinterpret_steal<py::object>(host).attr("folder") = folder;
}

// The interpreter, started once, with the audit hook and the nuke module in place before any script.
// An interrupt reaches Python only once all of it is ready: one taken by an import of the start would
// leave an interpreter without its hook, and would pass for the script's failure.
void startInterpreter() {
    // started is set before the work, so a start that threw is not tried again: later calls
    // rethrow g_startFailure, which the last step clears.
    static bool started = false;
    if (started) {
        if (!g_startFailure.empty()) throw std::runtime_error(g_startFailure);
        return;
    }
    started = true;
    g_startFailure = "the Python interpreter did not start";
    // The stopping signals wait while Python sets its handlers and the session takes them back.
    sigset_t handled, previous;
    sigemptyset(&handled);
    addInterruptSignals(handled);
    ::pthread_sigmask(SIG_BLOCK, &handled, &previous);
    struct Unblock {
        const sigset_t& previous;
        ~Unblock() { ::pthread_sigmask(SIG_SETMASK, &previous, nullptr); }
    } unblock{previous};
    // Never finalised: modules of the host's scripts may hold objects until the process ends.
    py::initialize_interpreter(true, 0, nullptr, false);
    // SIGINT stays the session's: Python, which would keep it until the running action returned,
    // hears of an interrupt from the session's handler instead, while the action hears of it as a
    // cancel. SIGPIPE, which Python ignores, is the session's again too.
    const py::module_ signal = py::module_::import("signal");
    // default_int_handler raises KeyboardInterrupt, so a simulated SIGINT from PyErr_SetInterrupt
    // reaches the script as that exception.
    signal.attr("signal")(SIGINT, signal.attr("default_int_handler"));
    // A point at which tests can act while the start is under way.
    pauseForTest("python-start");
    // After the signal call, which installs Python's own C-level SIGINT handler; Python keeps
    // default_int_handler as its handler for simulated interrupts.
    InterruptHandling::reinstall();
    // Imported before setFolder, which only finds it in sys.modules, and before the hook text,
    // which imports it.
    py::module_::import("_zp_host");
    setFolder();
    // Runs the hook text so addaudithook is in place before nuke or any command is imported.
    py::exec(AUDIT_HOOK, py::module_::import("__main__").attr("__dict__"));
    py::module_::import("nuke");
    // Also imported into __main__, so commands can use nuke without importing it.
    py::exec("import nuke", py::module_::import("__main__").attr("__dict__"));
    // Only now does the start count as done; later calls return without throwing.
    g_startFailure.clear();
    // A signal that came before or during the start stops the first script.
    g_interruptible = true;
    // A signal that came during the start was held by the mask and recorded; PyErr_SetInterrupt
    // makes the first script raise KeyboardInterrupt rather than lose it.
    if (kit::interruptRequested()) PyErr_SetInterrupt();
}

// Runs one node command. With eval, result holds str() of the expression's value; with exec it is
// empty. On a Python error, result holds the first line of the error text and false is returned.
bool runCommand(DD::Image::Op& op, const std::string& text, bool isPython, bool eval, std::string& result) {
    if (!isPython) {
        result = "only Python commands are supported";
        return false;
    }
    startInterpreter();
    // A command that runs another, as a script pressing a knob does, pushes on top, so thisNode
    // names the innermost node.
    g_thisNode.push_back(op.node());
    // Cleared so that only a host abort raised during this command is rethrown after it.
    g_hostFailure = nullptr;
    bool ok = true;
    try {
        py::object globals = py::module_::import("__main__").attr("__dict__");
        if (eval) {
            result = py::str(py::eval(text, globals)).cast<std::string>();
        } else {
            py::exec(text, globals);
            result.clear();
        }
    } catch (py::error_already_set& e) {
        ok = false;
        const std::string full = e.what();
        // Only the first line goes back in result; the full text, with its traceback, goes to the
        // log.
        result = full.substr(0, full.find('\n'));
        // The script stopped because the process was interrupted: the runner says so, once.
        if (!(kit::interruptRequested() && e.matches(PyExc_KeyboardInterrupt)))
            kit::Runtime::get().log('P', op.node(), full);
    }
    g_thisNode.pop_back();
    // Copied and cleared before the rethrow, so the global is free for the next command; the abort
    // ends the whole action even if the script caught its Python form.
    if (g_hostFailure) {
        std::exception_ptr failure = g_hostFailure;
        g_hostFailure = nullptr;
        std::rethrow_exception(failure);
    }
    return ok;
}

}  // namespace

// Holds only folder, which the audit hook reads; it stays empty until setFolder sets it, and while
// it is empty every write to a path is refused.
PYBIND11_EMBEDDED_MODULE(_zp_host, m) { m.attr("folder") = ""; }

// The module scripts import: Knob, AnimationKey, AnimationCurve, Node and FrameRanges classes, and
// module functions working on the installed session. getValue defaults to channel 0, while the
// setters default to -1, which they pass on to the knob.
PYBIND11_EMBEDDED_MODULE(nuke, m) {
    py::class_<PyKnob>(m, "Knob")
        .def("name", [](const PyKnob& k) { return k.name; })
        .def("value", &knobValue, py::arg("channel") = py::none())
        .def(
            "getValue", [](const PyKnob& k, int c) { return k.live()->get_value(c); }, py::arg("channel") = 0)
        .def(
            "getValueAt", [](const PyKnob& k, double t, int c) { return k.live()->get_value_at(t, c); },
            py::arg("time"), py::arg("channel") = 0)
        .def("setValue", &setKnobValue, py::arg("value"), py::arg("channel") = -1)
        .def(
            "setValueAt",
            [](const PyKnob& k, double v, double t, int c) {
                Knob* knob = k.live();
                // set_value_at's false result, for a channel the knob lacks, becomes ValueError;
                // the undo step is joined before the write either way.
                if (!recorded(knob, [&] { return knob->set_value_at(v, t, c); }))
                    throw py::value_error("no channel " + std::to_string(c));
            },
            py::arg("value"), py::arg("time"), py::arg("channel") = -1)
        .def(
            "setAnimated",
            [](const PyKnob& k, int c) {
                // Marked under recorded, so turning animation on is undone with the step.
                Knob* knob = k.live();
                recorded(knob, [&] { knob->set_animated(c); });
            },
            py::arg("channel") = -1)
        .def(
            "isAnimated", [](const PyKnob& k, int c) { return k.live()->is_animated(c); }, py::arg("channel") = -1)
        .def(
            "clearAnimated",
            [](const PyKnob& k, int c) {
                Knob* knob = k.live();
                recorded(knob, [&] { knob->clear_animated(c); });
            },
            py::arg("channel") = -1)
        .def(
            "animation",
            [](const PyKnob& k, int c) -> py::object {
                Knob* knob = k.live();
                // None for a channel out of range or one without animation, so a curve is only
                // made for a channel that has keys.
                if (c < 0 || c >= knob->channels() || !knob->is_animated(c)) return py::none();
                return py::cast(AnimationCurve{k, c});
            },
            py::arg("channel") = 0)
        .def("setVisible", [](const PyKnob& k, bool shown) { k.live()->visible(shown); })
        .def("visible", [](const PyKnob& k) { return k.live()->isVisible(); })
        .def("setFlag", [](const PyKnob& k, unsigned long long f) { k.live()->set_flag(f); })
        .def("clearFlag", [](const PyKnob& k, unsigned long long f) { k.live()->clear_flag(f); })
        .def("getFlag", [](const PyKnob& k, unsigned long long f) { return k.live()->flag(f); })
        .def(
            "setExpression",
            [](const PyKnob& k, const std::string& e, int c) {
                Knob* knob = k.live();
                // set_expression's false result becomes ValueError naming the text.
                if (!recorded(knob, [&] { return knob->set_expression(e, c); }))
                    throw py::value_error("not a knob reference: " + e);
            },
            py::arg("expression"), py::arg("channel") = -1)
        .def("fromScript",
             [](const PyKnob& k, const std::string& t) {
                 Knob* knob = k.live();
                 // from_script's result goes back to the script as it is.
                 return recorded(knob, [&] { return knob->from_script(t.c_str()); });
             })
        .def(
            "toScript",
            [](const PyKnob& k, bool quote) {
                std::ostringstream out;
                k.live()->to_script(out, nullptr, quote);
                return out.str();
            },
            py::arg("quote") = false)
        .def("execute", [](const PyKnob& k) { guarded([&] { kit::pressKnob(*k.live()); }); })
        .def("rowCount",
             [](const PyKnob& k) {
                 // Each table method calls tableOf first, so a knob that is not a table raises
                 // TypeError before any row or column is used.
                 DD::Image::Table_KnobI* t;
                 tableOf(k, t);
                 return t->getRowCount();
             })
        .def("columnNames",
             [](const PyKnob& k) {
                 DD::Image::Table_KnobI* t;
                 tableOf(k, t);
                 std::vector<std::string> names;
                 for (int c = 0; c < t->getColumnCount(); ++c) names.push_back(t->getColumnName(c));
                 return names;
             })
        .def("addRow",
             [](const PyKnob& k) {
                 DD::Image::Table_KnobI* t;
                 tableOf(k, t);
                 return t->addRow();
             })
        .def("cell",
             [](const PyKnob& k, int r, int c) {
                 DD::Image::Table_KnobI* t;
                 tableOf(k, t);
                 return t->getCellString(r, c);
             })
        .def("setCell",
             [](const PyKnob& k, int r, int c, const std::string& text) {
                 DD::Image::Table_KnobI* t;
                 tableOf(k, t);
                 // The text is read by the column's type: a flag column takes "true" or "1" as on
                 // and anything else as off, a text column takes it as it is, and any other column
                 // needs a number that parseNumber accepts, else ValueError.
                 const int type = t->getColumnType(c);
                 if (type == DD::Image::Table_KnobI::FlagColumn) {
                     t->setCellBool(r, c, text == "true" || text == "1");
                 } else if (type == DD::Image::Table_KnobI::TextColumn) {
                     t->setCellString(r, c, text);
                 } else {
                     double v;
                     if (!kit::parseNumber(text, v)) throw py::value_error("not a number: " + text);
                     t->setCellFloat(r, c, v);
                 }
             })
        .def("cellValueAt",
             [](const PyKnob& k, int r, int c, double t) {
                 DD::Image::Table_KnobI* table;
                 tableOf(k, table);
                 // The cell's value at time t.
                 return table->getValueAt(r, c, t);
             })
        .def("setCellValueAt",
             [](const PyKnob& k, int r, int c, double t, double v) {
                 DD::Image::Table_KnobI* table;
                 tableOf(k, table);
                 table->setValueAt(r, c, t, v);
             })
        .def("cellKeys", [](const PyKnob& k, int r, int c) {
            DD::Image::Table_KnobI* table;
            tableOf(k, table);
            std::vector<double> keys;
            // Only the cell's key times; their values come from cellValueAt.
            for (int i = 0; i < table->getKeyCount(r, c); ++i) keys.push_back(table->getKeyTime(r, c, i));
            return keys;
        });

    // Read-only fields, since a key is a copy and writing it would change nothing on the knob.
    py::class_<AnimationKey>(m, "AnimationKey").def_readonly("x", &AnimationKey::x).def_readonly("y", &AnimationKey::y);

    py::class_<AnimationCurve>(m, "AnimationCurve").def("keys", [](const AnimationCurve& a) {
        // The knob is looked up again, so keys reflect its state when they are asked for.
        const Knob* k = a.knob.live();
        std::vector<AnimationKey> keys;
        for (int i = 0; i < k->getNumKeys(a.channel); ++i) {
            const double t = k->getKeyTime(i, a.channel);
            // y is the channel's value at the key's time.
            keys.push_back({t, k->get_value_at(t, a.channel)});
        }
        return keys;
    });

    py::class_<PyNode>(m, "Node")
        .def("__getitem__",
             [](const PyNode& n, const std::string& name) {
                 // A missing knob raises KeyError here, while knob() returns None; both give a
                 // wrapper that finds the knob by name.
                 if (!n.live()->findKnob(name)) throw py::key_error(name);
                 return PyKnob{n.node, name};
             })
        .def("knob",
             [](const PyNode& n, const std::string& name) -> py::object {
                 if (!n.live()->findKnob(name)) return py::none();
                 return py::cast(PyKnob{n.node, name});
             })
        .def("knobs",
             [](const PyNode& n) {
                 py::dict knobs;
                 // Unnamed knobs are left out, since a wrapper could not find them again by name.
                 for (const auto& k : n.live()->knobs)
                     if (!k->name().empty()) knobs[py::str(k->name())] = PyKnob{n.node, k->name()};
                 return knobs;
             })
        .def("name", [](const PyNode& n) { return n.live()->name; })
        .def("Class", [](const PyNode& n) { return std::string(n.live()->description->name()); })
        .def("inputs", [](const PyNode& n) { return static_cast<int>(n.live()->inputs.size()); })
        .def("input",
             [](const PyNode& n, int i) -> py::object {
                 Node* node = n.live();
                 // None for an index out of range or an input with nothing connected.
                 if (i < 0 || static_cast<std::size_t>(i) >= node->inputs.size() || !node->inputs[i]) return py::none();
                 return py::cast(PyNode{node->inputs[static_cast<std::size_t>(i)]});
             })
        .def("setInput",
             [](const PyNode& n, int i, py::object other) {
                 // None connects nothing to the input; any other value must be a Node whose node
                 // is still there.
                 Node* from = other.is_none() ? nullptr : other.cast<PyNode>().live();
                 // Guarded, so a host abort raised while connecting ends the whole action.
                 guarded([&] { session().connectInAction(n.live(), i, from); });
             })
        .def("firstFrame", [](const PyNode&) { return session().options().first; })
        .def("lastFrame", [](const PyNode&) { return session().options().last; })
        .def("__eq__", [](const PyNode& a, const PyNode& b) { return a.node == b.node; })
        .def("__repr__", [](const PyNode& n) { return "<Node " + (n.node ? n.node->name : "") + ">"; });

    // Parse failures reach Python as ValueError with the parser's message.
    py::class_<FrameRanges>(m, "FrameRanges")
        .def(py::init([](const std::string& text) {
            try {
                return FrameRanges{parseFrameRanges(text)};
            } catch (const std::invalid_argument& e) {
                throw py::value_error(e.what());
            }
        }))
        .def("toFrameList", [](const FrameRanges& f) { return f.frames; });

    m.def("thisNode", []() -> py::object {
        // None when no command is running.
        if (g_thisNode.empty()) return py::none();
        return py::cast(PyNode{g_thisNode.back()});
    });
    m.def("toNode", [](const std::string& name) -> py::object {
        Node* n = session().node(name);
        return n ? py::cast(PyNode{n}) : py::none();
    });
    m.def(
        "allNodes",
        [](py::object filter) {
            std::vector<PyNode> out;
            // The filter is compared exactly with the node's class name; None keeps every node.
            for (Node* n : session().nodes())
                if (filter.is_none() || filter.cast<std::string>() == n->description->name()) out.push_back({n});
            return out;
        },
        py::arg("filter") = py::none());
    m.def(
        "selectedNodes",
        [](py::object filter) {
            std::vector<PyNode> out;
            // As allNodes, keeping only nodes whose selected flag is set.
            for (Node* n : session().nodes())
                if (n->selected && (filter.is_none() || filter.cast<std::string>() == n->description->name()))
                    out.push_back({n});
            return out;
        },
        py::arg("filter") = py::none());
    m.def(
        "createNode",
        [](const std::string& cls, const std::string& args, bool) {
            std::vector<std::string> words;
            // Knob arguments come as name and value words in pairs, as in "size 4 name box", which
            // sets size to 4 and name to box; an odd count or text splitWords refuses raises
            // ValueError. The inpanel argument is taken and not used.
            if (!kit::splitWords(args, words) || words.size() % 2) throw py::value_error("malformed knob arguments");
            std::vector<std::pair<std::string, std::string>> knobs;
            for (std::size_t i = 0; i < words.size(); i += 2) knobs.emplace_back(words[i], words[i + 1]);
            return PyNode{guarded([&] { return session().createNodeInAction(cls, knobs); })};
        },
        py::arg("node_class"), py::arg("args") = "", py::arg("inpanel") = true);
    // Guarded, like every call that changes the session inside an action.
    m.def("delete", [](const PyNode& n) { guarded([&] { session().deleteNodeInAction(n.live()); }); });
    // Two overloads: with no argument this returns the session's frame; the one below moves the
    // session to the given frame.
    m.def("frame", []() { return session().frame(); });
    m.def("frame", [](double f) { guarded([&] { session().setFrameInAction(f); }); });
    m.def("message", [](const std::string& text) { DD::Image::Op::message_f('!', "%s", text.c_str()); });
    // Guarded, since an unanswered question is one of the host aborts guarded records.
    m.def("ask", [](const std::string& text) {
        return guarded([&] { return DD::Image::Op::message_f('?', "%s", text.c_str()); });
    });
    // m is captured so the _Root class, defined by the text below, is looked up when root() is
    // called.
    m.def("root", [m]() { return m.attr("_Root")(); });
    // _Root answers "first_frame", "last_frame" and "frame" by asking the host each time, and
    // raises KeyError for any other name.
    py::exec(R"(
class _RootKnob:
    def __init__(self, value):
        self._value = value
    def value(self):
        return self._value
    def getValue(self):
        return self._value

class _Root:
    def __getitem__(self, name):
        import nuke
        if name == 'first_frame':
            return _RootKnob(nuke._first())
        if name == 'last_frame':
            return _RootKnob(nuke._last())
        if name == 'frame':
            return _RootKnob(nuke.frame())
        raise KeyError(name)
    def firstFrame(self):
        return self['first_frame'].value()
    def lastFrame(self):
        return self['last_frame'].value()
)",
             m.attr("__dict__"));
    // Defined after the class text, which looks nuke._first and nuke._last up only when a _Root is
    // indexed.
    m.def("_first", []() { return session().options().first; });
    m.def("_last", []() { return session().options().last; });
}

void interruptScripts() noexcept {
    // Does nothing until the start has finished; then the simulated SIGINT raises
    // KeyboardInterrupt in the running script through default_int_handler.
    if (g_interruptible) PyErr_SetInterruptEx(SIGINT);
}

void install(Session& s) {
    g_session = &s;
    kit::Runtime::get().scriptRunner = runCommand;
    // With the interpreter already running for an earlier session, the new session's folder goes
    // to the hook now; otherwise startInterpreter sets it.
    if (Py_IsInitialized()) setFolder();
}

void uninstall(Session& s) {
    // Only the installed session can uninstall, so an older session's teardown does not unhook a
    // newer one.
    if (g_session != &s) return;
    g_session = nullptr;
    kit::Runtime::get().scriptRunner = nullptr;
}

}  // namespace python
}  // namespace hostsim
