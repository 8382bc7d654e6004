/*
 * Runs a parsed template by walking its nodes and appending the output to a string. Each template
 * call gets its own stretch of variable slots in `vars_`; pipelines are evaluated to values, which
 * print writes, escaped in HTML mode. Break and continue come back as Flow results, while an error
 * is thrown as ExecError and turned by Execute into a message with file, line and column. What was
 * written before an error stays in the output string.
 */
#include "template/detail/exec.hpp"

#include <charconv>
#include <span>
#include <vector>

#include "support/html_escape.hpp"
#include "template/detail/format.hpp"
#include "template/detail/funcs.hpp"

namespace pw::tmpl::detail {
namespace {

// Counts template calls and nested if/with/range together: a template that calls itself
// forever stops here instead of exhausting the thread's stack.
constexpr int kMaxDepth = 200;

// Longer source excerpts are cut in error messages, as the language's messages do.
constexpr std::size_t kContextLength = 20;

// `at` is an offset into the source of `in`, so the two must belong to the same template.
struct ExecError {
  const Template* in;
  Span at;
  std::string message;
};

class Executor {
 public:
  Executor(const TemplateMap& set, std::string& out, Escape mode) : set_(set), out_(out), html_(mode == Escape::Html) {
    vars_.reserve(32);
    args_.reserve(16);
  }

  void Run(const Template& t, const Value& data) { callTemplate(t, data, Span{}); }

 private:
  enum class Flow { Normal, Break, Continue };

  // Blames the template now running: `at` must be a span of `tmpl_`, not of a template about to be
  // called.
  [[noreturn]] void fail(Span at, std::string message) const { throw ExecError{tmpl_, at, std::move(message)}; }

  // Each call is paired with a `--depth_` on the normal way out. An error skips that, which does
  // no harm because the Executor ends with it. The outermost template is depth 1, so the 201st
  // level fails.
  void enter(Span at) {
    if (++depth_ > kMaxDepth) fail(at, "exceeded maximum template depth (" + std::to_string(kMaxDepth) + ")");
  }

  void callTemplate(const Template& t, const Value& dot, Span at) {
    // Comes before `tmpl_` changes: `at` lies in the caller's source, so a depth error has to name
    // the caller.
    enter(at);
    const Template* caller = tmpl_;
    std::size_t callerBase = base_;
    tmpl_ = &t;
    base_ = vars_.size();
    // May move the elements of `vars_`, so `dot` must not refer to one of them; the callers pass
    // values held outside it. The new slots start as default values.
    vars_.resize(base_ + t.slotCount);
    vars_[base_] = dot;  // $
    // The Flow is dropped: a break or continue cannot reach a range in the calling template.
    walkList(t.body, dot);
    vars_.resize(base_);
    base_ = callerBase;
    tmpl_ = caller;
    --depth_;
  }

  Flow walkList(const std::vector<Node>& list, const Value& dot) {
    for (const Node& n : list) {
      Flow flow = walkNode(n, dot);
      // Leaves the rest of the list unrun and hands the Flow up, so a break inside an if also
      // skips what follows that if.
      if (flow != Flow::Normal) return flow;
    }
    return Flow::Normal;
  }

  Flow walkNode(const Node& n, const Value& dot) {
    switch (n.kind) {
      case NodeKind::Text: out_.append(n.text); return Flow::Normal;
      case NodeKind::Action: {
        Value v = evalPipeline(*n.pipe, dot, true);
        if (n.pipe->decl.empty()) print(v);  // declarations and assignments print nothing
        return Flow::Normal;
      }
      case NodeKind::If:
      case NodeKind::With: return walkIfOrWith(n, dot);
      case NodeKind::Range: return walkRange(n, dot);
      case NodeKind::Template: walkTemplate(n, dot); return Flow::Normal;
      case NodeKind::Break: return Flow::Break;
      case NodeKind::Continue: return Flow::Continue;
    }
    return Flow::Normal;
  }

  Flow walkIfOrWith(const Node& n, const Value& dot) {
    enter(n.span);
    // `v` lives until the body is done, since a with body uses it as its dot. The else part keeps
    // the outer dot, but sees any variable the pipeline has set.
    Value v = evalPipeline(*n.pipe, dot, true);
    Flow flow;
    if (v.Truthy()) {
      flow = walkList(n.body, n.kind == NodeKind::With ? v : dot);
    } else {
      flow = walkList(n.otherwise, dot);
    }
    --depth_;
    return flow;
  }

  // One pass of a range body; false when {{break}} ends the loop.
  bool rangeStep(const Node& n, const Value& key, const Value& element) {
    const std::vector<std::uint32_t>& decl = n.pipe->decl;
    if (decl.size() == 1) vars_[base_ + decl[0]] = element;
    if (decl.size() == 2) {
      vars_[base_ + decl[0]] = key;
      vars_[base_ + decl[1]] = element;
    }
    // Only Break ends the loop. Continue has already cut this pass short in walkList, so it counts
    // as a finished pass.
    return walkList(n.body, element) != Flow::Break;
  }

  Flow walkRange(const Node& n, const Value& dot) {
    enter(n.span);
    // Passes false because the declared variables take a key or element on each pass, in
    // rangeStep, not the whole collection.
    Value v = evalPipeline(*n.pipe, dot, false);
    bool ranOnce = false;
    switch (v.GetKind()) {
      case Value::Kind::List: {
        std::size_t size = v.Size();
        ranOnce = size > 0;
        for (std::size_t i = 0; i < size; ++i) {
          if (!rangeStep(n, Value(static_cast<std::int64_t>(i)), v.At(i))) break;
        }
        break;
      }
      case Value::Kind::Int:
      case Value::Kind::Uint: {
        if (n.pipe->decl.size() == 2)
          fail(n.pipe->span, "can't use " + spanText(n.pipe->span) + " to iterate over an integer with two variables");
        std::int64_t count = v.GetKind() == Value::Kind::Int ? v.Int() : static_cast<std::int64_t>(v.Uint());
        ranOnce = count > 0;
        for (std::int64_t i = 0; i < count; ++i) {
          // The number serves as key, element and dot alike: a range over 3 runs with 0, 1 and 2.
          Value index(i);
          if (!rangeStep(n, index, index)) break;
        }
        break;
      }
      case Value::Kind::Nil: break;  // nothing to iterate: the {{else}} part runs
      default: {
        std::string shown;
        AppendValue(shown, v);
        fail(n.pipe->span, "range can't iterate over " + shown);
      }
    }
    // Also reached for an empty list and for a count of zero or less; dot is the outer one.
    if (!ranOnce) walkList(n.otherwise, dot);
    --depth_;
    return Flow::Normal;
  }

  void walkTemplate(const Node& n, const Value& dot) {
    // Looked up only when the node runs, so a missing template in a branch not taken causes no
    // error.
    auto it = set_.find(n.name);
    if (it == set_.end()) {
      fail(n.span, "no template \"" + n.name + "\" associated with template \"" + tmpl_->name + "\"");
    }
    // Evaluated before the call, while `base_` still points at the caller's variables. Without a
    // pipeline the called template's dot is nil.
    Value data = n.pipe ? evalPipeline(*n.pipe, dot, true) : Value();
    callTemplate(*it->second, data, n.span);
  }

  // Feeds each command's value to the next as its last argument: `3 | printf "%d"` calls printf
  // with "%d" and 3. `piped` points at `value`, which is overwritten only after the command has
  // returned.
  Value evalPipeline(const Pipeline& p, const Value& dot, bool assignDeclared) {
    Value value;
    for (std::size_t i = 0; i < p.cmds.size(); ++i) {
      value = evalCommand(p.cmds[i], dot, i == 0 ? nullptr : &value);
    }
    if (assignDeclared) {
      for (std::uint32_t slot : p.decl) vars_[base_ + slot] = value;
    }
    return value;
  }

  Value evalCommand(const Command& c, const Value& dot, const Value* piped) {
    // Relies on each command having at least one operand.
    const Operand& first = c.args[0];
    if (first.kind == OperandKind::Function) return callFunction(c, dot, piped);
    return evalOperand(first, dot);  // the parser let through no arguments to a non-function
  }

  Value evalOperand(const Operand& op, const Value& dot) {
    switch (op.kind) {
      case OperandKind::Dot: return dot;
      case OperandKind::Nil: return Value();
      case OperandKind::Constant: return op.constant;
      case OperandKind::String: return Value(std::string_view(op.text));
      case OperandKind::Field: return evalFields(dot, op);
      case OperandKind::Variable:
        if (op.fields.empty()) return vars_[base_ + op.slot];
        return evalFields(vars_[base_ + op.slot], op);
      case OperandKind::Function:
        return finishCall(op.func, args_.size(), op.span);  // a bare function name as an argument: called with none
      case OperandKind::Pipe: {
        Value v = evalPipeline(*op.pipe, dot, true);
        if (op.fields.empty()) return v;
        return evalFields(v, op);
      }
    }
    return Value();
  }

  Value evalFields(Value receiver, const Operand& op) {
    // Goes one name deeper each time: for `.A.B` the receiver is dot, then A, then B. A name the
    // record lacks is an error, unlike a nil receiver, which ends the walk quietly.
    for (std::string_view name : op.fields) {
      switch (receiver.GetKind()) {
        case Value::Kind::Record: {
          Value field;
          if (!receiver.FindField(name, field)) {
            fail(op.span, "can't evaluate field " + std::string(name) + " in type " + std::string(receiver.TypeName()));
          }
          receiver = std::move(field);
          break;
        }
        case Value::Kind::Nil: return Value();  // fields of nothing are nothing, printed as <no value>
        default:
          fail(op.span, "can't evaluate field " + std::string(name) + " in type " + std::string(receiver.TypeName()));
      }
    }
    return receiver;
  }

  Value callFunction(const Command& c, const Value& dot, const Value* piped) {
    Func f = c.args[0].func;
    if (f == Func::And || f == Func::Or) return andOr(f, c, dot, piped);
    // `args_` is one stack shared by nested calls. In `printf "%d" (len .X)` the outer mark is 0
    // and "%d" sits at 0; len gathers its argument from mark 1 and drops it, then its result is
    // pushed at 1. The outer call thus finds its two arguments side by side.
    std::size_t mark = args_.size();
    for (std::size_t i = 1; i < c.args.size(); ++i) {
      // Evaluated before the push, because a nested call grows and shrinks `args_` itself.
      Value v = evalOperand(c.args[i], dot);
      args_.push_back(std::move(v));
    }
    if (piped) args_.push_back(*piped);
    return finishCall(f, mark, c.span);
  }

  // Calls f on the arguments pushed since `mark`, then drops them.
  Value finishCall(Func f, std::size_t mark, Span at) {
    Result<Value> r = CallFunction(f, std::span<const Value>(args_.data() + mark, args_.size() - mark));
    args_.resize(mark);
    if (!r) fail(at, r.error().text);
    return std::move(*r);
  }

  // `and` stops at the first false argument, `or` at the first true one; either returns
  // the argument that decided, or the last.
  Value andOr(Func f, const Command& c, const Value& dot, const Value* piped) {
    std::size_t count = c.args.size() - 1 + (piped ? 1 : 0);
    // With nothing to decide on, the outcome is left to CallFunction.
    if (count == 0) return finishCall(f, args_.size(), c.span);
    bool stopWhen = f == Func::Or;
    Value v;
    for (std::size_t i = 1; i < c.args.size(); ++i) {
      v = evalOperand(c.args[i], dot);
      // Later arguments are not evaluated, so they cannot fail: `and .X .X.Y` never looks up Y
      // when X is false.
      if (v.Truthy() == stopWhen) return v;
    }
    // The piped value is the last argument, which is returned whether true or false, so it needs
    // no test.
    if (piped) return *piped;
    return v;
  }

  void print(const Value& v) {
    switch (v.GetKind()) {
      case Value::Kind::String:
        if (html_) {
          html::AppendEscaped(out_, v.String());
        } else {
          out_.append(v.String());
        }
        return;
      case Value::Kind::Int:
      case Value::Kind::Uint: {
        // Enough for any 64-bit number, which takes at most 20 characters with its sign, so
        // to_chars cannot run out of room.
        char buf[24];
        auto r = v.GetKind() == Value::Kind::Int ? std::to_chars(buf, buf + sizeof buf, v.Int())
                                                 : std::to_chars(buf, buf + sizeof buf, v.Uint());
        out_.append(buf, r.ptr);
        return;
      }
      case Value::Kind::Bool: out_.append(v.Bool() ? "true" : "false"); return;
      case Value::Kind::Nil: out_.append(html_ ? "&lt;no value&gt;" : "<no value>"); return;
      default:
        // Reused between calls to keep its memory. The value is written here first so that its
        // whole text, strings inside it included, can be escaped.
        scratch_.clear();
        AppendValue(scratch_, v);
        if (html_) {
          html::AppendEscaped(out_, scratch_);
        } else {
          out_.append(scratch_);
        }
    }
  }

  std::string spanText(Span s) const { return tmpl_->source->substr(s.pos, s.len); }

  const TemplateMap& set_;
  std::string& out_;
  bool html_;
  const Template* tmpl_ = nullptr;
  std::vector<Value> vars_;  // every active template's variables; each call's start at base_
  std::size_t base_ = 0;
  std::vector<Value> args_;  // function arguments being gathered, innermost call on top
  std::string scratch_;
  int depth_ = 0;
};

}  // namespace

// Makes a new Executor for each run, so runs share no variables or depth count.
Result<void> Execute(const TemplateMap& set, const Template& t, const Value& data, std::string& out, Escape mode) {
  try {
    Executor(set, out, mode).Run(t, data);
    return {};
  } catch (const ExecError& e) {
    // `in` is null if the error came before a template was entered; then the one asked for is
    // named.
    const Template& in = e.in ? *e.in : t;
    std::string_view source = *in.source;
    std::string_view context = source.substr(e.at.pos, e.at.len);
    std::string shown(context.substr(0, kContextLength));
    // An excerpt of 25 bytes is shown as its first 20 and "...".
    if (context.size() > kContextLength) shown += "...";
    return Error{"template: " + in.fileName + ":" + std::to_string(LineAt(source, e.at.pos)) + ":" +
                 std::to_string(ColumnAt(source, e.at.pos)) + ": executing \"" + in.name + "\" at <" + shown +
                 ">: " + e.message};
  }
}

}  // namespace pw::tmpl::detail
