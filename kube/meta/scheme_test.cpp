/*
 * Exercises the scheme with small records declared here: registration, creation by kind, finding
 * an object's kind, and decoding with and without a target object. The records in widgets describe
 * their JSON through a static field table, and each test builds its own Scheme, so no registration
 * carries over between tests. The last test leaves the scheme aside and checks the object
 * interfaces on the same records: accessors, deep copies and encoding.
 */
#include "kube/meta/scheme.h"

#include <gtest/gtest.h>

#include "kube/meta/object.h"
#include "kube/meta/types.h"

namespace widgets {

struct WidgetSpec : kube::Copyable<WidgetSpec> {
  // The C++ type shows up in decode errors: a string here is reported as "field spec.size of type
  // int32".
  int32_t Size = 0;
  std::vector<std::string> Parts;
  bool operator==(const WidgetSpec&) const = default;
  static constexpr auto json = kube::fields(
      kube::field("size", &WidgetSpec::Size, kube::omitEmpty),
      kube::field("parts", &WidgetSpec::Parts, kube::omitEmpty));
};

struct Widget : kube::Kind<Widget> {
  kube::TypeMeta TypeMeta;
  kube::ObjectMeta ObjectMeta;
  WidgetSpec Spec;
  bool operator==(const Widget&) const = default;
  static constexpr auto json = kube::fields(
      kube::inlined(&Widget::TypeMeta),
      kube::field("metadata", &Widget::ObjectMeta, kube::omitEmpty),
      kube::field("spec", &Widget::Spec, kube::omitEmpty));
};

struct WidgetList : kube::ListKind<WidgetList> {
  kube::TypeMeta TypeMeta;
  kube::ListMeta ListMeta;
  // The optional separates a list that was never set, written as null, from an empty one, written
  // as [].
  std::optional<std::vector<Widget>> Items;
  static constexpr auto json = kube::fields(
      kube::inlined(&WidgetList::TypeMeta),
      kube::field("metadata", &WidgetList::ListMeta, kube::omitEmpty),
      kube::field("items", &WidgetList::Items));
};

// A record whose kind is not its C++ name.
struct GizmoRecord : kube::Kind<GizmoRecord> {
  // This name replaces the C++ one for registration, so the scheme knows the kind as Gizmo and
  // does not recognise GizmoRecord.
  static constexpr std::string_view kKind = "Gizmo";
  kube::TypeMeta TypeMeta;
  kube::ObjectMeta ObjectMeta;
  static constexpr auto json = kube::fields(
      kube::inlined(&GizmoRecord::TypeMeta),
      kube::field("metadata", &GizmoRecord::ObjectMeta, kube::omitEmpty));
};

// Never registered.
struct Stray : kube::Kind<Stray> {
  kube::TypeMeta TypeMeta;
  kube::ObjectMeta ObjectMeta;
  // Just the type fields are in the table, which is enough for DecodeInto to show that an
  // unregistered record accepts a foreign kind.
  static constexpr auto json = kube::fields(kube::inlined(&Stray::TypeMeta));
};

}  // namespace widgets

namespace {

using widgets::GizmoRecord;
using widgets::Widget;
using widgets::WidgetList;

const kube::GroupVersion kGV{"example.com", "v1"};

// Keeps the input order, so comparing the result also checks the order of registration.
std::vector<std::string> kindNames(const std::vector<kube::GroupVersionKind>& gvks) {
  std::vector<std::string> out;
  for (const auto& g : gvks) out.push_back(g.Kind);
  return out;
}

TEST(KindNameTest, FromTheRecordOrItsDeclaration) {
  // These are compile-time checks: KindNameOf must stay usable in constant expressions, and a
  // wrong name breaks the build rather than the run.
  static_assert(kube::KindNameOf<Widget>() == "Widget");
  static_assert(kube::KindNameOf<WidgetList>() == "WidgetList");
  static_assert(kube::KindNameOf<GizmoRecord>() == "Gizmo");
  static_assert(kube::KindNameOf<kube::Status>() == "Status");
  // A type declared inside a function must yield its bare name, without the enclosing scope.
  struct Local {};
  static_assert(kube::KindNameOf<Local>() == "Local");
  EXPECT_EQ(Widget().KindName(), "Widget");
}

TEST(SchemeTest, RegistrationOrderAndMetaKinds) {
  kube::Scheme s("test");
  // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
  // between the template arguments.
  ASSERT_TRUE((s.AddKnownTypes<Widget, WidgetList>(kGV)));
  ASSERT_TRUE(s.AddKnownTypes<GizmoRecord>(kGV));
  ASSERT_TRUE(s.AddMetaKinds(kGV));
  // Three records of this file come first, then the seven kinds AddMetaKinds puts under the group,
  // in the order the calls registered them.
  const std::vector<std::string> group_kinds = {
      "Widget",     "WidgetList",    "Gizmo",         "WatchEvent",    "ListOptions",
      "GetOptions", "DeleteOptions", "CreateOptions", "UpdateOptions", "PatchOptions"};
  EXPECT_EQ(kindNames(s.KnownKinds(kGV)), group_kinds);
  EXPECT_EQ(kindNames(s.KnownKinds({"", "v1"})),
            (std::vector<std::string>{"Status", "APIVersions", "APIGroupList", "APIGroup",
                                      "APIResourceList"}));

  // Registering again changes nothing and succeeds.
  ASSERT_TRUE((s.AddKnownTypes<Widget, WidgetList>(kGV)));
  ASSERT_TRUE(s.AddMetaKinds(kGV));
  EXPECT_EQ(kindNames(s.KnownKinds(kGV)), group_kinds);
  // Ten kinds of the group plus five unversioned ones make 15; the repeated calls above must not
  // have added entries.
  EXPECT_EQ(s.AllKinds().size(), group_kinds.size() + 5);

  // The meta kinds land in every group that asks for them.
  const kube::GroupVersion other{"other.example.com", "v2"};
  // This adds seven kinds under the new group. The five unversioned ones exist already, so that
  // half of the call changes nothing.
  ASSERT_TRUE(s.AddMetaKinds(other));
  EXPECT_TRUE(s.Recognizes(other.WithKind("WatchEvent")));
  EXPECT_TRUE(s.Recognizes(kGV.WithKind("WatchEvent")));
  EXPECT_FALSE(s.Recognizes(other.WithKind("Widget")));
  EXPECT_FALSE(s.Recognizes(kGV.WithKind("GizmoRecord")));
  // The unversioned group sits in the middle because the first AddMetaKinds call registered it
  // before the other group appeared.
  EXPECT_EQ(s.AllGroupVersions(), (std::vector<kube::GroupVersion>{kGV, {"", "v1"}, other}));

  // The same kind with another record is refused.
  auto clash = s.AddKnownTypeWithName<GizmoRecord>(kGV.WithKind("Widget"));
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().Message(),
            "double registration of different types for example.com/v1, Kind=Widget");
  // An empty version is refused before anything is stored.
  EXPECT_FALSE(s.AddKnownTypes<Widget>({"example.com", ""}).has_value());
}

TEST(SchemeTest, NewAndObjectKinds) {
  kube::Scheme s("test");
  ASSERT_TRUE((s.AddKnownTypes<Widget, WidgetList>(kGV)));
  ASSERT_TRUE(s.AddMetaKinds(kGV));
  // The second group gives WatchEvent two registrations, which the ObjectKinds checks below depend
  // on.
  ASSERT_TRUE(s.AddMetaKinds({"other", "v1"}));

  auto obj = s.New(kGV.WithKind("Widget"));
  ASSERT_TRUE(obj.has_value()) << obj.error().Message();
  auto* w = dynamic_cast<Widget*>(obj->get());
  ASSERT_NE(w, nullptr);
  // New fills in the type fields itself; the factory returns a plain Widget with none set.
  EXPECT_EQ(w->TypeMeta, (kube::TypeMeta{"Widget", "example.com/v1"}));

  auto missing = s.New(kGV.WithKind("Nope"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            R"(no kind "Nope" is registered for version "example.com/v1" in scheme "test")");
  EXPECT_TRUE(kube::IsNotRegisteredError(missing.error()));

  // An empty TypeMeta does no harm here, since the kind comes from the C++ type.
  auto gvk = s.ObjectKinds(Widget{});
  ASSERT_TRUE(gvk.has_value());
  EXPECT_EQ(*gvk, kGV.WithKind("Widget"));
  EXPECT_EQ(*s.ObjectKinds(kube::Status{}), (kube::GroupVersionKind{"", "v1", "Status"}));

  // A record known under several group versions answers with the one it names.
  kube::WatchEvent ev;
  // The event names no kind yet, so the answer is the first registration, the one under kGV.
  EXPECT_EQ(*s.ObjectKinds(ev), kGV.WithKind("WatchEvent"));
  ev.SetGroupVersionKind({"other", "v1", "WatchEvent"});
  EXPECT_EQ(*s.ObjectKinds(ev), (kube::GroupVersionKind{"other", "v1", "WatchEvent"}));
  EXPECT_EQ(s.AllObjectKinds(ev).size(), 2u);

  // The error names the record type rather than a kind, since an unregistered type has none to
  // give.
  auto stray = s.ObjectKinds(widgets::Stray{});
  ASSERT_FALSE(stray.has_value());
  EXPECT_EQ(stray.error().Message(),
            R"(no kind is registered for the type Stray in scheme "test")");
  EXPECT_TRUE(kube::IsNotRegisteredError(stray.error()));
}

TEST(SchemeTest, DecodesByKind) {
  kube::Scheme s("test");
  ASSERT_TRUE((s.AddKnownTypes<Widget, WidgetList>(kGV)));
  ASSERT_TRUE(s.AddMetaKinds(kGV));

  auto obj = s.Decode(
      R"({"apiVersion":"example.com/v1","kind":"Widget","metadata":{"name":"w1","namespace":"ns"},"spec":{"size":3}})");
  ASSERT_TRUE(obj.has_value()) << obj.error().Message();
  auto* w = dynamic_cast<Widget*>(obj->get());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->GetName(), "w1");
  EXPECT_EQ(w->Spec.Size, 3);

  auto list = s.Decode(
      R"({"apiVersion":"example.com/v1","kind":"WidgetList","metadata":{"continue":"c"},"items":[{"metadata":{"name":"a"}},{"metadata":{"name":"b"}}]})");
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  auto* l = dynamic_cast<kube::ListObject*>(list->get());
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->GetContinue(), "c");
  ASSERT_EQ(l->ItemCount(), 2u);
  // The items carry no kind of their own; their type comes from the list record, and each is
  // reachable through the interface.
  EXPECT_EQ(dynamic_cast<const kube::MetaObject&>(l->ItemAt(1)).GetName(), "b");

  // An apiVersion without a slash means the empty group, so "v1" finds the unversioned Status.
  auto status = s.Decode(R"({"kind":"Status","apiVersion":"v1","status":"Failure","code":410})");
  ASSERT_TRUE(status.has_value()) << status.error().Message();
  EXPECT_EQ(dynamic_cast<kube::Status&>(**status).Code, 410);

  struct Case {
    std::string_view json;
    std::string_view error;
  };
  // The cases follow the stages of Decode: missing type fields, an unregistered kind or version, a
  // field of the wrong type, type fields that are not strings, and text cut off before its closing
  // brace.
  const Case bad[] = {
      {R"({"apiVersion":"example.com/v1"})",
       R"(Object 'Kind' is missing in '{"apiVersion":"example.com/v1"}')"},
      {R"({"kind":"Widget"})", R"(Object 'apiVersion' is missing in '{"kind":"Widget"}')"},
      {R"({"apiVersion":"example.com/v1","kind":"Gadget"})",
       R"(no kind "Gadget" is registered for version "example.com/v1" in scheme "test")"},
      {R"({"apiVersion":"example.com/v2","kind":"Widget"})",
       R"(no kind "Widget" is registered for version "example.com/v2" in scheme "test")"},
      {R"({"apiVersion":"example.com/v1","kind":"Widget","spec":{"size":"big"}})",
       "json: cannot unmarshal string into field spec.size of type int32"},
      {R"({"apiVersion":5,"kind":"Widget"})",
       "couldn't get version/kind; json parse error: json: cannot unmarshal number into field "
       "apiVersion of type string"},
      {R"({"apiVersion":"example.com/v1","kind":"Widget")", ""},
  };
  for (const auto& c : bad) {
    auto r = s.Decode(c.json);
    ASSERT_FALSE(r.has_value()) << c.json;
    // An empty expected text means that failing is enough; it is used for the malformed document,
    // where the wording is not pinned down.
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

TEST(SchemeTest, DecodeIntoChecksTheKind) {
  kube::Scheme s("test");
  ASSERT_TRUE(s.AddKnownTypes<Widget>(kGV));
  ASSERT_TRUE(s.AddMetaKinds(kGV));

  Widget w;
  ASSERT_TRUE(
      s.DecodeInto(R"({"apiVersion":"example.com/v1","kind":"Widget","spec":{"size":2}})", w));
  EXPECT_EQ(w.Spec.Size, 2);
  // No kind in the document: decoded as it stands.
  ASSERT_TRUE(s.DecodeInto(R"({"metadata":{"name":"n"}})", w));
  EXPECT_EQ(w.GetName(), "n");
  // The size from the first document survives, because decoding leaves fields alone that the new
  // document does not mention.
  EXPECT_EQ(w.Spec.Size, 2);

  auto wrong = s.DecodeInto(R"({"kind":"Status","apiVersion":"v1","status":"Failure"})", w);
  ASSERT_FALSE(wrong.has_value());
  // The leading slash comes from the empty group in front of "v1".
  EXPECT_EQ(wrong.error().Message(), "cannot decode /v1, Kind=Status into Widget");

  // An unregistered record takes whatever the document says.
  widgets::Stray stray;
  // The record has no registered kinds, so DecodeInto has nothing to compare with and skips the
  // check.
  ASSERT_TRUE(s.DecodeInto(R"({"kind":"Anything","apiVersion":"x/v1"})", stray));
  EXPECT_EQ(stray.TypeMeta.Kind, "Anything");
}

TEST(ObjectTest, AccessorsCopiesAndEncodingThroughTheInterface) {
  Widget w;
  // The setters go through the interface while the checks read the record's own fields, which
  // shows that both reach the same data.
  kube::MetaObject& m = w;
  m.SetName("w");
  m.SetNamespace("ns");
  m.SetLabels({{"app", "web"}});
  m.SetAnnotations({{"a", "b"}});
  m.SetFinalizers({"f"});
  m.SetDeletionGracePeriodSeconds(5);
  m.SetCreationTimestamp(kube::Time::FromUnix(1714557600));
  m.SetGroupVersionKind(kGV.WithKind("Widget"));
  EXPECT_EQ(w.ObjectMeta.Name, "w");
  EXPECT_EQ(w.TypeMeta.APIVersion, "example.com/v1");
  EXPECT_EQ(m.GroupVersionKind(), kGV.WithKind("Widget"));
  // Two things are fixed here besides the values: the order of the keys, and that an empty spec is
  // still written as {} despite omitEmpty.
  EXPECT_EQ(
      m.EncodeObject(),
      R"({"kind":"Widget","apiVersion":"example.com/v1","metadata":{"name":"w","namespace":"ns",)"
      R"("creationTimestamp":"2024-05-01T10:00:00Z","deletionGracePeriodSeconds":5,"labels":{"app":"web"},)"
      R"("annotations":{"a":"b"},"finalizers":["f"]},"spec":{}})");

  std::unique_ptr<kube::Object> copy = kube::DeepCopyObject(&m);
  auto& cw = dynamic_cast<Widget&>(*copy);
  EXPECT_EQ(cw, w);
  // Changing a map and a vector in the copy must not show in the original, which would happen if
  // the copy shared them.
  cw.GetObjectMeta().Labels["extra"] = "1";
  cw.Spec.Parts.push_back("p");
  EXPECT_EQ(w.GetLabels().size(), 1u);
  EXPECT_TRUE(w.Spec.Parts.empty());
  EXPECT_EQ(kube::DeepCopyObject(nullptr), nullptr);
  EXPECT_EQ(kube::DeepCopy<widgets::WidgetSpec>(nullptr), nullptr);
  EXPECT_EQ(*w.Spec.DeepCopy(), w.Spec);

  WidgetList list;
  kube::ListObject& lo = list;
  lo.SetResourceVersion("9");
  // Zero is set on purpose: a count that was set is written even when it is 0.
  lo.SetRemainingItemCount(0);
  EXPECT_EQ(lo.ItemCount(), 0u);
  EXPECT_EQ(lo.EncodeObject(),
            R"({"metadata":{"resourceVersion":"9","remainingItemCount":0},"items":null})");
  list.Items.emplace();
  EXPECT_EQ(lo.EncodeObject(),
            R"({"metadata":{"resourceVersion":"9","remainingItemCount":0},"items":[]})");
}

}  // namespace
