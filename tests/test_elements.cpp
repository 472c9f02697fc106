// SPDX-License-Identifier: LicenseRef-Proprietary
// What both elements share as seen by users of launch descriptions: the
// cache as their child "cache", and a writer and a reader of the cache in
// one pipeline.
#include "cache_test.h"

#include "gstcacheplugin-private.h"

#include <gst/base/gstbasesink.h>

#include <atomic>
#include <cstring>
#include <string>
#include <utility>

using namespace cachetest;

namespace {

// Exercises cachesink and cachesrc from the outside, through the child proxy, the element registry
// and gst_parse_launch. Values go in through an element or a launch line and are read back
// straight from the fixture's own cache object, so a match also shows that the element works on
// that very cache. Parameterised suites run one test body over both elements. The last fixture
// plays a live pipeline, counts rendered buffers from a signal handler, and must stop that
// pipeline before the base fixture is torn down.
guint
cache_uint (GstCache *cache, const char *name)
{
  guint value = 0;
  g_object_get (cache, name, &value, NULL);
  return value;
}

// Copies the string before g_autofree releases it on return, and turns NULL into an empty string,
// since a std::string must not be built from a null pointer.
std::string
cache_directory (GstCache *cache)
{
  g_autofree gchar *dir = NULL;
  g_object_get (cache, "directory", &dir, NULL);
  return dir ? dir : "";
}

class ChildProxyTest : public CacheTest,
                       public ::testing::WithParamInterface<const char *>
{
};

TEST_P (ChildProxyTest, TheOneChildIsTheCache)
{
  g_autoptr (GstElement) element = new_element (GetParam ());
  ASSERT_NE (element, nullptr);
  ASSERT_TRUE (GST_IS_CHILD_PROXY (element));
  GstChildProxy *proxy = GST_CHILD_PROXY (element);

  EXPECT_EQ (gst_child_proxy_get_children_count (proxy), 1u);
  // Each lookup hands out a reference of its own.
  g_autoptr (GObject) by_name = gst_child_proxy_get_child_by_name (proxy,
      "cache");
  g_autoptr (GObject) by_index = gst_child_proxy_get_child_by_index (proxy, 0);
  EXPECT_EQ (by_name, G_OBJECT (cache));
  EXPECT_EQ (by_index, G_OBJECT (cache));
  // "caches" differs from the real name by one trailing letter, so a lookup that matched only a
  // prefix would fail here. With one child, index 1 is the first one out of range.
  EXPECT_EQ (gst_child_proxy_get_child_by_name (proxy, "caches"), nullptr);
  EXPECT_EQ (gst_child_proxy_get_child_by_index (proxy, 1), nullptr);
}

TEST_P (ChildProxyTest, SetsTheCachesPropertiesByPath)
{
  g_autoptr (GstElement) element = new_element (GetParam ());
  ASSERT_NE (element, nullptr);
  GstChildProxy *proxy = GST_CHILD_PROXY (element);

  // The way an application sets a path, and the way gst-launch does: look
  // the path up, then set the value from its text.
  gst_child_proxy_set (proxy, "cache::max-size", 64000000u, NULL);
  EXPECT_EQ (cache_uint (cache, "max-size"), 64000000u);

  {
    // The scope bounds the two references that the lookup hands out; both are released at its end.
    g_autoptr (GObject) target = NULL;
    g_autoptr (GParamSpec) pspec = NULL;
    ASSERT_TRUE (gst_child_proxy_lookup (proxy, "cache::threshold", &target,
        &pspec));
    EXPECT_EQ (target, G_OBJECT (cache));
    // pspec->name is the bare "threshold" without the "cache::" part, so it can be set directly on
    // target. The text "4242" is converted to the property's own type.
    gst_util_set_object_arg (target, pspec->name, "4242");
    EXPECT_EQ (cache_uint (cache, "threshold"), 4242u);
  }

  guint max_size = 0;
  gst_child_proxy_get (proxy, "cache::max-size", &max_size, NULL);
  EXPECT_EQ (max_size, 64000000u);

  // The child part of the path resolves and only the property is missing, so this covers the
  // second half of the lookup. The out parameters may be NULL when only the answer matters.
  EXPECT_FALSE (gst_child_proxy_lookup (proxy, "cache::no-such-property", NULL,
      NULL));
}

INSTANTIATE_TEST_SUITE_P (Elements, ChildProxyTest,
    ::testing::Values ("cachesink", "cachesrc"));

// The way a program that links the library registers one element without
// the plugin: GST_ELEMENT_REGISTER (cachesink, NULL).
struct RegisterCase
{
  const char *name;
  const char *type_name;
  // GST_ELEMENT_REGISTER takes the element's name as a token, not as a string, so each row carries
  // a function that has the name compiled in.
  gboolean (*register_element) (GstPlugin *plugin);
};

class RegisterTest : public CacheTest,
                     public ::testing::WithParamInterface<RegisterCase>
{
};

// Removes the factory that came from the plugin, then registers the element again with no plugin.
// The registry is shared by the whole process and this body does not put the old factory back.
TEST_P (RegisterTest, AnElementRegistersOnItsOwn)
{
  const RegisterCase &row = GetParam ();
  GstRegistry *registry = gst_registry_get ();
  {
    g_autoptr (GstElementFactory) from_plugin =
        gst_element_factory_find (row.name);
    ASSERT_NE (from_plugin, nullptr);
    gst_registry_remove_feature (registry, GST_PLUGIN_FEATURE (from_plugin));
  }
  ASSERT_EQ (gst_element_factory_find (row.name), nullptr);

  ASSERT_TRUE (row.register_element (NULL));
  g_autoptr (GstElementFactory) factory = gst_element_factory_find (row.name);
  ASSERT_NE (factory, nullptr);
  EXPECT_EQ (gst_plugin_feature_get_rank (GST_PLUGIN_FEATURE (factory)),
      (guint) GST_RANK_NONE);
  EXPECT_STREQ (g_type_name (gst_element_factory_get_element_type (factory)),
      row.type_name);
  // A feature registered with a NULL plugin has no owner, which tells the new factory from the one
  // removed above.
  g_autoptr (GstPlugin) plugin =
      gst_plugin_feature_get_plugin (GST_PLUGIN_FEATURE (factory));
  EXPECT_EQ (plugin, nullptr);

  // Registering again is harmless, and the element works.
  EXPECT_TRUE (row.register_element (NULL));
  g_autoptr (GstElement) element = new_element (row.name);
  ASSERT_NE (element, nullptr);
  // g_object_get returns a new reference to the object, which the autoptr gives back.
  g_autoptr (GstCache) held = NULL;
  g_object_get (element, "cache", &held, NULL);
  EXPECT_EQ (held, cache);
}

INSTANTIATE_TEST_SUITE_P (Elements, RegisterTest,
    ::testing::Values (RegisterCase { "cachesink", "GstCacheSink",
                           +[] (GstPlugin *p) {
                             return GST_ELEMENT_REGISTER (cachesink, p);
                           } },
        RegisterCase { "cachesrc", "GstCacheSrc",
            +[] (GstPlugin *p) {
              return GST_ELEMENT_REGISTER (cachesrc, p);
            } }),
    [] (const ::testing::TestParamInfo<RegisterCase> &info) {
      // Names the instances after the element, such as ".../cachesink", instead of by index. Such
      // names may hold only letters, digits and underscores.
      return std::string (info.param.name);
    });

struct LaunchCase
{
  const char *description;
  // Must name a guint property, because cache_uint reads it into a guint.
  const char *property;
  guint value;
};

class LaunchChildTest : public CacheTest,
                        public ::testing::WithParamInterface<LaunchCase>
{
};

// Parsing alone applies the properties, so the pipeline is never started.
TEST_P (LaunchChildTest, ConfiguresTheCacheFromADescription)
{
  g_autoptr (GError) error = NULL;
  g_autoptr (GstElement) pipeline = gst_parse_launch (GetParam ().description,
      &error);
  ASSERT_EQ (error, nullptr) << error->message;
  EXPECT_EQ (cache_uint (cache, GetParam ().property), GetParam ().value);
  EXPECT_EQ (cache_directory (cache), "/dev/shm");
}

INSTANTIATE_TEST_SUITE_P (Elements, LaunchChildTest,
    ::testing::Values (
        LaunchCase { "fakesrc ! cachesink cache::max-size=64000000 "
                     "cache::directory=/dev/shm",
            "max-size", 64000000u },
        LaunchCase { "cachesrc cache::threshold=1234567 "
                     "cache::directory=/dev/shm ! fakesink",
            "threshold", 1234567u }));

TEST_F (CacheTest, LaunchDescriptionRefusesAnUnknownCacheProperty)
{
  g_autoptr (GError) error = NULL;
  g_autoptr (GstElement) pipeline =
      gst_parse_launch ("fakesrc ! cachesink cache::maximum=1", &error);
  ASSERT_NE (error, nullptr);
  EXPECT_TRUE (g_error_matches (error, GST_PARSE_ERROR,
      GST_PARSE_ERROR_NO_SUCH_PROPERTY))
      << error->message;
  // 20971520 is 20 * 1024 * 1024; the refused description must leave max-size at this value.
  EXPECT_EQ (cache_uint (cache, "max-size"), 20971520u);
}

TEST_F (CacheTest, SinkDoesNotPrerollUnlessAsked)
{
  g_autoptr (GstElement) sink = new_element ("cachesink");
  ASSERT_NE (sink, nullptr);
  // Starts as the opposite of the expected value, so a read that stored nothing would fail the
  // test.
  gboolean async = TRUE;
  g_object_get (sink, "async", &async, NULL);
  EXPECT_FALSE (async);
  EXPECT_FALSE (gst_base_sink_is_async_enabled (GST_BASE_SINK (sink)));

  g_object_set (sink, "async", TRUE, NULL);
  g_object_get (sink, "async", &async, NULL);
  EXPECT_TRUE (async);

  // Without prerolling, PAUSED is reached at once with no data at all.
  g_autoptr (GstElement) fresh = new_element ("cachesink");
  ASSERT_NE (fresh, nullptr);
  // Needs a new element, since the first sink now has async set and would return
  // GST_STATE_CHANGE_ASYNC while it waits for a buffer.
  EXPECT_EQ (gst_element_set_state (fresh, GST_STATE_PAUSED),
      GST_STATE_CHANGE_SUCCESS);
  gst_element_set_state (fresh, GST_STATE_NULL);
}

// A live writer and a reader of its key in one pipeline, as a launch line
// would have them.
class OnePipelineTest : public CacheTest
{
protected:
  // Going to NULL stops the streaming threads, so no handoff can touch the counter once the
  // fixture is gone. The pointer is still null if launch was not called.
  void TearDown () override
  {
    if (pipeline) {
      gst_element_set_state (pipeline, GST_STATE_NULL);
      gst_object_unref (pipeline);
    }
    CacheTest::TearDown ();
  }

  // With "async=true" the text reads "... ! cachesink async=true cachesrc ! fakesink ...". No "!"
  // stands before cachesrc, so the two chains are not linked and data can pass between them only
  // through the cache.
  void launch (const std::string &sink_props)
  {
    g_autoptr (GError) error = NULL;
    std::string desc = "videotestsrc is-live=true "
                       "! video/x-raw,width=160,height=120,framerate=30/1 "
                       "! vp8enc deadline=1 ! cachesink " +
        sink_props + " cachesrc ! fakesink name=out signal-handoffs=true";
    pipeline = gst_parse_launch (desc.c_str (), &error);
    ASSERT_EQ (error, nullptr) << error->message;
    g_autoptr (GstElement) out = gst_bin_get_by_name (GST_BIN (pipeline),
        "out");
    // The handler runs on a streaming thread, hence the atomic counter. fakesink emits this signal
    // only with signal-handoffs=true.
    g_signal_connect (out, "handoff",
        G_CALLBACK (+[] (GstElement *, GstBuffer *, GstPad *, gpointer data) {
          static_cast<std::atomic<int> *> (data)->fetch_add (1);
        }),
        &rendered);
    gst_element_set_state (pipeline, GST_STATE_PLAYING);
  }

  // Waits for a pending state change for at most timeout. If that runs out, the result is the
  // state reached so far, not the target.
  GstState state_after (GstClockTime timeout)
  {
    GstState state = GST_STATE_VOID_PENDING;
    gst_element_get_state (pipeline, &state, NULL, timeout);
    return state;
  }

  GstElement *pipeline = nullptr;
  std::atomic<int> rendered { 0 };
};

TEST_F (OnePipelineTest, WriterAndReaderPlay)
{
  launch ("");
  EXPECT_EQ (state_after (10 * GST_SECOND), GST_STATE_PLAYING);
  // 15 buffers are half a second of video at 30 frames per second.
  EXPECT_TRUE (wait_until ([&] { return rendered.load () >= 15; }))
      << "the reader rendered " << rendered.load () << " buffers";
  g_autoptr (GstBus) bus = gst_element_get_bus (pipeline);
  // Does not wait: it discards queued messages of other types and returns NULL if no error has
  // been posted so far.
  g_autoptr (GstMessage) error = gst_bus_pop_filtered (bus, GST_MESSAGE_ERROR);
  EXPECT_EQ (error, nullptr);
}

TEST_F (OnePipelineTest, PrerollingWriterHoldsThePipeline)
{
  // The property still works, with the effect that made it off by default.
  launch ("async=true");
  // The change is expected to stay pending, so this call normally uses up its two seconds.
  EXPECT_NE (state_after (2 * GST_SECOND), GST_STATE_PLAYING);
  // A buffer that fakesink merely prerolls raises a different signal and is not counted here.
  EXPECT_EQ (rendered.load (), 0);
}

/* ----- the states a setting may change in ----- */

// The highest state in which a property's flags let it change, or
// GST_STATE_VOID_PENDING unless exactly one GST_PARAM_MUTABLE_* is set.
GstState
mutable_up_to (const GParamSpec *pspec)
{
  const std::pair<guint, GstState> marks[] = {
    { GST_PARAM_MUTABLE_READY, GST_STATE_READY },
    { GST_PARAM_MUTABLE_PAUSED, GST_STATE_PAUSED },
    { GST_PARAM_MUTABLE_PLAYING, GST_STATE_PLAYING },
  };
  GstState found = GST_STATE_VOID_PENDING;
  for (const auto &mark : marks) {
    if (!(pspec->flags & mark.first))
      continue;
    if (found != GST_STATE_VOID_PENDING)
      return GST_STATE_VOID_PENDING;
    found = mark.second;
  }
  return found;
}

template <typename T>
T
next_in_range (T value, T maximum)
{
  return value < maximum ? value + 1 : value - 1;
}

// Sets out to a valid value of pspec other than current; false for a type
// this test has no value for (a new kind of setting needs one here).
bool
other_value (GParamSpec *pspec, const GValue *current, const char *directory,
    GValue *out)
{
  g_value_init (out, pspec->value_type);
  switch (G_TYPE_FUNDAMENTAL (pspec->value_type)) {
    case G_TYPE_UINT:
      g_value_set_uint (out,
          next_in_range (g_value_get_uint (current),
              G_PARAM_SPEC_UINT (pspec)->maximum));
      return true;
    case G_TYPE_ULONG:
      g_value_set_ulong (out,
          next_in_range (g_value_get_ulong (current),
              G_PARAM_SPEC_ULONG (pspec)->maximum));
      return true;
    case G_TYPE_UINT64:
      g_value_set_uint64 (out,
          next_in_range (g_value_get_uint64 (current),
              G_PARAM_SPEC_UINT64 (pspec)->maximum));
      return true;
    case G_TYPE_ENUM: {
      const GEnumClass *values = G_PARAM_SPEC_ENUM (pspec)->enum_class;
      for (guint i = 0; i < values->n_values; i++) {
        if (values->values[i].value != g_value_get_enum (current)) {
          g_value_set_enum (out, values->values[i].value);
          return true;
        }
      }
      return false;
    }
    case G_TYPE_STRING:
      // The one text setting names a directory, which must be usable.
      g_value_set_string (out, directory);
      return true;
    case G_TYPE_BOXED:
      if (pspec->value_type != GST_TYPE_CAPS)
        return false;
      g_value_take_boxed (out, gst_caps_from_string ("video/x-raw"));
      return true;
    default:
      return false;
  }
}

std::string
text_of (const GValue *value)
{
  g_autofree gchar *text = gst_value_serialize (value);
  return text ? text : "(unserializable)";
}

struct MutableCase
{
  const char *name;
  // A pipeline around the element "e", which may wait for data but never
  // gets any.
  const char *launch;
  bool the_cache;       // the settings of e's child "cache", not of e itself
  const char *category; // where a refusal is logged
};

class MutableTest : public CacheTest,
                    public ::testing::WithParamInterface<MutableCase>
{
};

// gst-inspect shows each writable setting's GST_PARAM_MUTABLE_* flag; the
// flag must hold: up to its state a new value reads back at once, beyond it
// the value stays and a warning says why.
TEST_P (MutableTest, WritableSettingsChangeInTheStatesTheirFlagAllows)
{
  const MutableCase &row = GetParam ();
  TempDir directory ("cachemutable");
  guint checked = 0;
  for (GstState state : { GST_STATE_NULL, GST_STATE_READY, GST_STATE_PAUSED,
           GST_STATE_PLAYING }) {
    SCOPED_TRACE (gst_element_state_get_name (state));
    g_autoptr (GError) error = NULL;
    g_autoptr (CacheTestPipeline) pipeline = gst_parse_launch (row.launch,
        &error);
    ASSERT_EQ (error, nullptr) << error->message;
    ASSERT_NE (gst_element_set_state (pipeline, state),
        GST_STATE_CHANGE_FAILURE);
    ASSERT_NE (gst_element_get_state (pipeline, NULL, NULL, 5 * GST_SECOND),
        GST_STATE_CHANGE_FAILURE);
    g_autoptr (GstElement) element = gst_bin_get_by_name (GST_BIN (pipeline),
        "e");
    ASSERT_NE (element, nullptr);
    ASSERT_EQ (GST_STATE (element), state);
    g_autoptr (GObject) target = row.the_cache
        ? gst_child_proxy_get_child_by_name (GST_CHILD_PROXY (element), "cache")
        : G_OBJECT (gst_object_ref (element));
    ASSERT_NE (target, nullptr);

    guint n = 0;
    g_autofree GParamSpec **specs =
        g_object_class_list_properties (G_OBJECT_GET_CLASS (target), &n);
    for (guint i = 0; i < n; i++) {
      GParamSpec *pspec = specs[i];
      // The base classes' settings are theirs to declare.
      if (pspec->owner_type != G_OBJECT_TYPE (target) ||
          !(pspec->flags & G_PARAM_WRITABLE))
        continue;
      SCOPED_TRACE (pspec->name);
      const GstState up_to = mutable_up_to (pspec);
      ASSERT_NE (up_to, GST_STATE_VOID_PENDING)
          << "not exactly one GST_PARAM_MUTABLE_* flag";

      GValue before = G_VALUE_INIT, wanted = G_VALUE_INIT, after = G_VALUE_INIT;
      g_value_init (&before, pspec->value_type);
      g_value_init (&after, pspec->value_type);
      g_object_get_property (target, pspec->name, &before);
      ASSERT_TRUE (other_value (pspec, &before, directory.path (), &wanted))
          << "no test value for a " << g_type_name (pspec->value_type);
      logs ().clear_gst ();
      g_object_set_property (target, pspec->name, &wanted);
      g_object_get_property (target, pspec->name, &after);

      const bool allowed = state <= up_to;
      const GValue *expected = allowed ? &wanted : &before;
      EXPECT_EQ (gst_value_compare (&after, expected), GST_VALUE_EQUAL)
          << "set " << text_of (&wanted) << " over " << text_of (&before)
          << ", reads " << text_of (&after);
      EXPECT_EQ (logs ().count_gst (row.category, GST_LEVEL_WARNING, ""),
          allowed ? 0 : 1);
      g_value_unset (&before);
      g_value_unset (&wanted);
      g_value_unset (&after);
      checked++;
    }
  }
  EXPECT_GT (checked, 0u) << "no writable setting found";
}

INSTANTIATE_TEST_SUITE_P (Elements, MutableTest,
    ::testing::Values (MutableCase { "cachesrc",
                           "cachesrc name=e key=71 ! fakesink async=false",
                           false, "cachesrc" },
        MutableCase { "cachesink", "fakesrc num-buffers=0 ! cachesink name=e",
            false, "cachesink" },
        MutableCase { "cache", "cachesrc name=e key=71 ! fakesink async=false",
            true, "cache" }),
    [] (const ::testing::TestParamInfo<MutableCase> &info) {
      return std::string (info.param.name);
    });

// The plugin's own types that its elements' settings take (the drop-method
// enum, the cache object) are documented with the plugin, as GStreamer's
// documentation tools expect.
TEST_F (CacheTest, SettingTypesOfThePluginAreMarkedAsPluginApi)
{
  guint checked = 0;
  for (const char *factory : { "cachesink", "cachesrc" }) {
    g_autoptr (GstElement) element = new_element (factory);
    ASSERT_NE (element, nullptr);
    guint n = 0;
    g_autofree GParamSpec **specs =
        g_object_class_list_properties (G_OBJECT_GET_CLASS (element), &n);
    for (guint i = 0; i < n; i++) {
      const GType type = specs[i]->value_type;
      if (!g_str_has_prefix (g_type_name (type), "GstCache"))
        continue;
      SCOPED_TRACE (std::string (factory) + " " + specs[i]->name);
      GstPluginAPIFlags flags;
      EXPECT_TRUE (gst_type_is_plugin_api (type, &flags)) << g_type_name (type);
      checked++;
    }
  }
  EXPECT_GT (checked, 0u);
}

} // namespace

// gst-inspect shows one project behind both elements and the plugin.
TEST (ElementMetadata, NamesOneAuthorAndOrigin)
{
  g_autoptr (GstElementFactory) src = gst_element_factory_find ("cachesrc");
  g_autoptr (GstElementFactory) sink = gst_element_factory_find ("cachesink");
  ASSERT_NE (src, nullptr);
  ASSERT_NE (sink, nullptr);
  const gchar *src_author = gst_element_factory_get_metadata (src,
      GST_ELEMENT_METADATA_AUTHOR);
  const gchar *sink_author = gst_element_factory_get_metadata (sink,
      GST_ELEMENT_METADATA_AUTHOR);
  ASSERT_NE (src_author, nullptr);
  EXPECT_STREQ (src_author, sink_author);
  g_autoptr (GstPlugin) plugin = gst_registry_find_plugin (gst_registry_get (),
      "cache");
  ASSERT_NE (plugin, nullptr);
  // No web site: the project's name, as the package says it.
  EXPECT_STREQ (gst_plugin_get_origin (plugin),
      gst_plugin_get_package (plugin));
  EXPECT_NE (strstr (src_author, gst_plugin_get_package (plugin)), nullptr)
      << src_author;
}
