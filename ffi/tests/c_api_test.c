/* The C interface as a C host sees it: every export, its checks in their order (the first
 * failing check decides), the exact bytes of every message, and the last-error slot. */
#include "korvel.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Tallies of CHECK outcomes; main prints both and exits with failure when failed is non-zero. */
static int passed;
static int failed;
/* Name printed with each failed check; each group sets it before its calls. */
static const char *current_case = "";

/* The condition is normalized to 0 or 1, and its source text and line go into the failure report. */
#define CHECK(cond) check((cond) != 0, #cond, __LINE__)

static int check(int ok, const char *what, int line) {
  if (ok) {
    ++passed;
  } else {
    ++failed;
    fprintf(stderr, "c_api_test.c:%d: [%s] check failed: %s\n", line, current_case, what);
  }
  return ok;
}

/* A string literal as (pointer, length); the length counts every byte, NULs included. */
#define LIT(s) (s), (uint64_t)(sizeof(s) - 1)

/* Cases use MAX as the largest accepted length and MAX + 1 as the first rejected one. */
#define MAX KORVEL_MAX_BYTES
/* Preset into out-parameters: the event ids in these tests are small, so still finding this value
   shows a call wrote nothing. */
#define SENTINEL_ID UINT64_C(0xdeadbeefcafe)

/* Expected slot messages, compared byte for byte through LIT, so the length excludes the
   terminating NUL. */
#define ERR_ARGUMENT "{\"error\":\"invalid argument\"}"
#define ERR_CONTENT "{\"error\":\"invalid content length\"}"
#define ERR_TRUST "{\"error\":\"invalid trust_level\"}"
#define ERR_METADATA "{\"error\":\"invalid metadata length\"}"
#define ERR_TOOL_PARAMS "{\"error\":\"invalid tool or params length\"}"
#define ERR_SOURCES "{\"error\":\"invalid input_sources length\"}"
#define ERR_OUTPUT "{\"error\":\"invalid output length\"}"
#define ERR_NOT_FOUND "{\"error\":\"event not found\"}"
#define ERR_EXPORT_LENGTH "{\"error\":\"invalid export length\"}"
#define ERR_DOES_NOT_VERIFY "{\"error\":\"export does not verify\"}"
#define ERR_OPTIONS_LENGTH "{\"error\":\"invalid options length\"}"
#define ERR_NOT_AN_OBJECT "{\"error\":\"options: expected a JSON object\"}"

/* The decision for proposing the empty tool name when it is not registered; the reason puts the
   tool name between single quotes. */
#define UNREGISTERED_EMPTY \
  "{\"allowed\":false,\"reason\":\"Tool '' is not registered\"," \
  "\"rule_id\":\"korvel.builtin.unregistered-tool\"}"
/* Decision objects of the built-in rules, matched whole, member order included. */
#define EXTERNAL_TRACE_DENIAL \
  "{\"allowed\":false,\"reason\":\"Outbound network action blocked: data traces to external " \
  "source\",\"rule_id\":\"korvel.default.external-trace-containment\"}"
#define HIGH_RISK_DENIAL \
  "{\"allowed\":false,\"reason\":\"High-risk tool requires recorded user input in session\"," \
  "\"rule_id\":\"korvel.default.high-risk-gating\"}"
#define TAINTED_DENIAL \
  "{\"allowed\":false,\"reason\":\"Action blocked: data contains detected sensitive content " \
  "(credentials, PII)\",\"rule_id\":\"korvel.default.tainted-data-block\"}"

/* 1048577 bytes of 'a' (valid UTF-8, not JSON): long enough for every over-limit case. */
static char big[MAX + 1];
/* One element past the input-source limit, so the 1025-source cases pass an array of that length;
   main fills it. */
static uint64_t sources[KORVEL_MAX_INPUT_SOURCES + 1];

/* Takes the slot's message; true when it holds exactly these bytes (reported otherwise). */
static int slot_is(const char *expected, uint64_t expected_len) {
  char *ptr = NULL;
  uint64_t len = 0;
  /* Reading takes the message out of the slot, so a second read finds it empty. */
  int32_t status = korvel_last_error(&ptr, &len);
  /* Lengths are compared before memcmp, so a shorter message is never read past its end. */
  int same = status == KORVEL_OK && len == expected_len && memcmp(ptr, expected, (size_t)len) == 0;
  /* ptr is NULL when the slot was empty; "" with precision 0 keeps the printf argument valid. */
  if (!same)
    fprintf(stderr, "  slot: status %d, %llu bytes: %.*s\n  want: %.*s\n", (int)status,
            (unsigned long long)len, (int)len, ptr ? ptr : "", (int)expected_len, expected);
  /* Freed with the length that came with it; the tests show korvel_free_string accepts a null
     pointer. */
  korvel_free_string(ptr, len);
  return same;
}

/* True when the slot is empty: -5 with a null pointer and length 0 written. */
static int slot_empty(void) {
  /* Non-null and non-zero presets, so the result proves the call wrote NULL and 0 rather than
     leaving them. */
  char *ptr = big;
  uint64_t len = 99;
  int32_t status = korvel_last_error(&ptr, &len);
  /* A held message is printed and freed, so the slot is empty for the next check. */
  if (status == KORVEL_OK) {
    fprintf(stderr, "  slot unexpectedly holds: %.*s\n", (int)len, ptr);
    korvel_free_string(ptr, len);
  }
  return status == KORVEL_NOT_FOUND && ptr == NULL && len == 0;
}

/* Leaves {"error":"invalid argument"} in the slot, so that a later call can show it empties it. */
static void plant_message(void) {
  uint64_t id;
  /* The null handle fails the first check, so the call stores the invalid-argument message and
     writes no id; id needs no initial value. */
  korvel_ingest(NULL, LIT("x"), 0, NULL, 0, &id);
}

/* An engine with the tool "t" registered at risk low: proposals of "t" are allowed. */
static KorvelEngine *engine_with_tool(void) {
  KorvelEngine *e = korvel_engine_new();
  /* The result is not checked; the tests that use this engine see the registration through allowed
     proposals of "t". */
  korvel_register_tool(e, LIT("t"), LIT("{\"risk\":\"low\"}"));
  return e;
}

/* True when nothing was recorded in `e`: the next event it records is event 0. */
static int nothing_recorded(KorvelEngine *e) {
  uint64_t id = SENTINEL_ID;
  /* Ids start at 0 in each engine and grow by one, so a probe that gets 0 proves nothing came
     before it. The probe itself records an event, so it is meant for one call per engine. */
  return korvel_ingest(e, LIT("probe"), 0, NULL, 0, &id) == KORVEL_OK && id == 0;
}

/* A rejected call stores its message, leaves the out-parameter and the engine untouched; an
 * accepted one leaves the slot empty and records the engine's first event. */
static void check_recording_outcome(KorvelEngine *e, const char *message, uint64_t id) {
  /* A NULL message means the call was expected to succeed. */
  if (message) {
    CHECK(slot_is(message, strlen(message)));
    CHECK(id == SENTINEL_ID);
    CHECK(nothing_recorded(e));
  } else {
    CHECK(slot_empty());
    /* The first recorded event of a fresh engine is 0. */
    CHECK(id == 0);
  }
}

static int32_t propose_simple(KorvelEngine *e, const char *tool, uint64_t tool_len, uint64_t *out) {
  /* Params "{}", no note and no input sources, so only the tool name varies. */
  return korvel_propose(e, tool, tool_len, LIT("{}"), NULL, 0, NULL, 0, out);
}

/* ---- The last-error slot and returned buffers ------------------------------------------ */

static void test_last_error_slot(void) {
  KorvelEngine *e;
  char *ptr = NULL;
  uint64_t len = 0;
  /* A stack byte handed to korvel_free_string with length 0; the check shows that a zero length
     frees nothing. */
  char local = 'x';

  current_case = "fresh engine: slot empty";
  e = korvel_engine_new();
  /* e stays alive until the free checks below, which show that freeing it leaves the slot alone. */
  CHECK(e != NULL);
  CHECK(slot_empty());

  current_case = "a failing ingest leaves exactly the 28-byte message, once";
  /* Pins the byte count the case name states. */
  CHECK(sizeof(ERR_ARGUMENT) - 1 == 28);
  plant_message();
  CHECK(slot_is(LIT(ERR_ARGUMENT)));
  /* The first read consumed the message. */
  CHECK(slot_empty());

  current_case = "null out-parameters: -1 and the message stays";
  plant_message();
  /* Each null out-parameter returns KORVEL_ERROR without consuming the message, as the read after
     them shows. */
  CHECK(korvel_last_error(NULL, &len) == KORVEL_ERROR);
  CHECK(korvel_last_error(&ptr, NULL) == KORVEL_ERROR);
  CHECK(korvel_last_error(NULL, NULL) == KORVEL_ERROR);
  CHECK(slot_is(LIT(ERR_ARGUMENT)));

  current_case = "korvel_engine_new empties the slot";
  plant_message();
  /* An engine made and freed at once still empties the slot, because creating it clears the slot. */
  korvel_engine_free(korvel_engine_new());
  CHECK(slot_empty());

  current_case = "korvel_engine_free and korvel_free_string leave the slot as it was";
  plant_message();
  korvel_engine_free(e);
  korvel_engine_free(NULL);
  korvel_free_string(NULL, 5);
  korvel_free_string(&local, 0); /* would crash if it freed anything */
  CHECK(slot_is(LIT(ERR_ARGUMENT)));
}

/* ---- The version ---------------------------------------------------------------------- */

static void test_version(void) {
  /* Room for "major.minor.patch" and its NUL. */
  char expected_string[32];

  current_case = "the library is the version of the header it was built with";
  CHECK(korvel_version() == KORVEL_VERSION_NUMBER);
  /* Two decimal digits each for minor and patch: version 1.2.3 would be 10203. */
  CHECK(KORVEL_VERSION_NUMBER ==
        KORVEL_VERSION_MAJOR * 10000 + KORVEL_VERSION_MINOR * 100 + KORVEL_VERSION_PATCH);
  snprintf(expected_string, sizeof expected_string, "%d.%d.%d", KORVEL_VERSION_MAJOR,
           KORVEL_VERSION_MINOR, KORVEL_VERSION_PATCH);
  CHECK(strcmp(KORVEL_VERSION_STRING, expected_string) == 0);

  current_case = "korvel_version leaves the slot as it was";
  plant_message();
  /* The slot is read between two version calls: the read finds the planted message and the later
     read finds nothing, so korvel_version neither clears nor fills the slot. */
  CHECK(korvel_version() == KORVEL_VERSION_NUMBER);
  CHECK(slot_is(LIT(ERR_ARGUMENT)));
  CHECK(korvel_version() == KORVEL_VERSION_NUMBER);
  CHECK(slot_empty());
}

/* korvel_engine_new_with_options: its checks in order, a rejection writes no handle, and the
 * options that korvel_engine_new's engine has. What each option does is tested in C++
 * (options_test.cc). */
static void test_engine_new_with_options(void) {
  /* Rows are in check order: a null out_engine is reported before the options length, and a length
     fault before the JSON is read. The 1048576-byte case passes the length check and fails in
     read_options with its "expected a JSON object" message. A non-null pointer with length 0
     counts as empty text, which gives the defaults. */
  static const struct {
    const char *name;
    int null_out;
    const char *options;
    uint64_t options_len;
    int32_t status;
    const char *message; /* NULL: the slot stays empty */
  } cases[] = {
      {"null out_engine", 1, LIT("{}"), KORVEL_ERROR, ERR_ARGUMENT},
      {"null out_engine beats oversized options", 1, big, MAX + 1, KORVEL_ERROR, ERR_ARGUMENT},
      {"options of 1048577 bytes", 0, big, MAX + 1, KORVEL_ERROR, ERR_OPTIONS_LENGTH},
      {"null options with length 2", 0, NULL, 2, KORVEL_ERROR, ERR_OPTIONS_LENGTH},
      {"options of exactly 1048576 bytes, not JSON", 0, big, MAX, KORVEL_ERROR, ERR_NOT_AN_OBJECT},
      {"null options with length 0", 0, NULL, 0, KORVEL_OK, NULL},
      {"non-null options with length 0", 0, "{", 0, KORVEL_OK, NULL},
      {"an empty object", 0, LIT("{}"), KORVEL_OK, NULL},
  };
  size_t i;
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    /* The row's address serves as a non-null handle value no engine can have; it is only compared,
       never passed to a call. */
    KorvelEngine *sentinel = (KorvelEngine *)&cases[i];
    KorvelEngine *e = sentinel;
    current_case = cases[i].name;
    plant_message();
    CHECK(korvel_engine_new_with_options(cases[i].options, cases[i].options_len,
                                         cases[i].null_out ? NULL : &e) == cases[i].status);
    if (cases[i].message) {
      CHECK(slot_is(cases[i].message, strlen(cases[i].message)));
      CHECK(e == sentinel);
    } else {
      CHECK(slot_empty());
      /* On success the handle must have been replaced by a real engine. */
      CHECK(e != sentinel && e != NULL);
      /* A fresh engine like korvel_engine_new's: an unregistered tool is denied, and the next
       * event is event 0. */
      if (e != sentinel && e != NULL) {
        uint64_t id = SENTINEL_ID;
        /* The unregistered-tool denial and event id 0 show a fresh engine like
           korvel_engine_new's. */
        CHECK(propose_simple(e, LIT(""), &id) == KORVEL_DENIED && id == 0);
        CHECK(slot_is(LIT(UNREGISTERED_EMPTY)));
        korvel_engine_free(e);
      }
    }
  }
}

/* Every call that takes a handle empties the slot first, whether it then succeeds or fails
 * without a message. */
typedef int32_t (*call_fn)(KorvelEngine *e);

static int32_t load_empty_list(KorvelEngine *e) { return korvel_load_policies_yaml(e, LIT("policies: []")); }
/* Ignores the engine it is given and passes a null handle. */
static int32_t load_null_handle(KorvelEngine *e) { (void)e; return korvel_load_policies_yaml(NULL, LIT("policies: []")); }
/* A yaml length one past the limit. */
static int32_t load_over_limit(KorvelEngine *e) { return korvel_load_policies_yaml(e, big, MAX + 1); }
static int32_t load_null_with_length(KorvelEngine *e) { return korvel_load_policies_yaml(e, NULL, 1); }
static int32_t register_ok(KorvelEngine *e) { return korvel_register_tool(e, LIT("u"), LIT("{}")); }
static int32_t register_null_handle(KorvelEngine *e) { (void)e; return korvel_register_tool(NULL, LIT("u"), LIT("{}")); }
static int32_t register_over_limit(KorvelEngine *e) { return korvel_register_tool(e, LIT("u"), big, MAX + 1); }
static int32_t register_null_with_length(KorvelEngine *e) { return korvel_register_tool(e, LIT("u"), NULL, 1); }
static int32_t ingest_ok(KorvelEngine *e) { uint64_t id; return korvel_ingest(e, LIT("x"), 0, NULL, 0, &id); }
static int32_t set_label_ok(KorvelEngine *e) { return korvel_set_label(e, 0, LIT("l")); }
static int32_t set_label_null_handle(KorvelEngine *e) { (void)e; return korvel_set_label(NULL, 0, LIT("l")); }
static int32_t is_traced_ok(KorvelEngine *e) { int32_t r; return korvel_is_traced(e, 0, LIT("l"), &r); }
static int32_t is_traced_null_handle(KorvelEngine *e) { int32_t r; (void)e; return korvel_is_traced(NULL, 0, LIT("l"), &r); }
static int32_t is_traced_null_out(KorvelEngine *e) { return korvel_is_traced(e, 0, LIT("l"), NULL); }
static int32_t propose_allowed(KorvelEngine *e) { uint64_t id; return propose_simple(e, LIT("t"), &id); }
static int32_t record_ok(KorvelEngine *e) { uint64_t id; return korvel_record_result(e, 0, LIT("out"), 0, &id); }
static int32_t explain_ok(KorvelEngine *e) {
  char *json;
  uint64_t len, id;
  /* The ingest records event 0, so explain has an event to find. */
  korvel_ingest(e, LIT("x"), 0, NULL, 0, &id);
  /* Planted after the ingest, which itself empties the slot, so the check measures only what
     korvel_explain does. */
  plant_message();
  int32_t status = korvel_explain(e, id, &json, &len);
  if (status == KORVEL_OK) korvel_free_string(json, len);
  return status;
}
static int32_t explain_null_handle(KorvelEngine *e) { char *j; uint64_t n; (void)e; return korvel_explain(NULL, 0, &j, &n); }
static int32_t explain_null_json(KorvelEngine *e) { uint64_t n; return korvel_explain(e, 0, NULL, &n); }
static int32_t explain_null_len(KorvelEngine *e) { char *j; return korvel_explain(e, 0, &j, NULL); }

static void test_calls_empty_the_slot(void) {
  /* Several rows fail with KORVEL_ERROR yet leave the slot empty and store no message. They are a
     null handle, an over-limit or null-with-length input to load or register, and a null
     out-parameter of is_traced or explain. */
  static const struct {
    const char *name;
    call_fn call;
    int32_t status;
  } cases[] = {
      {"load_policies_yaml succeeds", load_empty_list, KORVEL_OK},
      {"load_policies_yaml null handle: no message", load_null_handle, KORVEL_ERROR},
      {"load_policies_yaml over the limit: no message", load_over_limit, KORVEL_ERROR},
      {"load_policies_yaml null yaml with length: no message", load_null_with_length, KORVEL_ERROR},
      {"register_tool succeeds", register_ok, KORVEL_OK},
      {"register_tool null handle: no message", register_null_handle, KORVEL_ERROR},
      {"register_tool description over the limit: no message", register_over_limit, KORVEL_ERROR},
      {"register_tool null description with length: no message", register_null_with_length, KORVEL_ERROR},
      {"ingest succeeds", ingest_ok, KORVEL_OK},
      {"set_label succeeds", set_label_ok, KORVEL_OK},
      {"set_label null handle: no message", set_label_null_handle, KORVEL_ERROR},
      {"is_traced succeeds", is_traced_ok, KORVEL_OK},
      {"is_traced null handle: no message", is_traced_null_handle, KORVEL_ERROR},
      {"is_traced null out_result: no message", is_traced_null_out, KORVEL_ERROR},
      {"propose allowed", propose_allowed, KORVEL_OK},
      {"record_result succeeds", record_ok, KORVEL_OK},
      {"explain succeeds", explain_ok, KORVEL_OK},
      {"explain null handle: no message", explain_null_handle, KORVEL_ERROR},
      {"explain null out_json: no message", explain_null_json, KORVEL_ERROR},
      {"explain null out_len: no message", explain_null_len, KORVEL_ERROR},
  };
  size_t i;
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    /* A fresh engine per case, since several wrappers record events or register tools. */
    KorvelEngine *e = engine_with_tool();
    current_case = cases[i].name;
    plant_message();
    /* Each case plants a message first, so an empty slot afterwards shows the call emptied it. */
    CHECK(cases[i].call(e) == cases[i].status);
    CHECK(slot_empty());
    korvel_engine_free(e);
  }
}

/* ---- Content calls ----------------------------------------------------------------------- */

static void test_ingest_checks(void) {
  /* Rows show the order of checks: handle and out-parameter, then content, then trust level, then
     metadata. Levels up to 4 pass, and content that is not UTF-8 is accepted. Only a metadata
     length fault rejects; metadata that is not an object of strings is dropped. */
  static const struct {
    const char *name;
    int null_handle, null_out;
    const char *content;
    uint64_t content_len;
    uint32_t trust_level;
    const char *metadata;
    uint64_t metadata_len;
    int32_t status;
    const char *message; /* NULL: the slot stays empty */
  } cases[] = {
      {"null handle", 1, 0, "x", 1, 0, NULL, 0, KORVEL_ERROR, ERR_ARGUMENT},
      {"null out_event_id", 0, 1, "x", 1, 0, NULL, 0, KORVEL_ERROR, ERR_ARGUMENT},
      {"null out_event_id beats oversized content", 0, 1, big, MAX + 1, 0, NULL, 0, KORVEL_ERROR, ERR_ARGUMENT},
      {"content of 1048577 bytes", 0, 0, big, MAX + 1, 0, NULL, 0, KORVEL_ERROR, ERR_CONTENT},
      {"null content with length 5", 0, 0, NULL, 5, 0, NULL, 0, KORVEL_ERROR, ERR_CONTENT},
      {"oversized content beats trust 9 and oversized metadata", 0, 0, big, MAX + 1, 9, big, MAX + 1,
       KORVEL_ERROR, ERR_CONTENT},
      {"trust level 5", 0, 0, "x", 1, 5, NULL, 0, KORVEL_ERROR, ERR_TRUST},
      {"trust level 4294967295", 0, 0, "x", 1, UINT32_MAX, NULL, 0, KORVEL_ERROR, ERR_TRUST},
      {"trust level 5 beats null metadata with length 3", 0, 0, "x", 1, 5, NULL, 3, KORVEL_ERROR, ERR_TRUST},
      {"metadata of 1048577 bytes", 0, 0, "x", 1, 0, big, MAX + 1, KORVEL_ERROR, ERR_METADATA},
      {"null metadata with length 3", 0, 0, "x", 1, 0, NULL, 3, KORVEL_ERROR, ERR_METADATA},
      {"content of exactly 1048576 bytes", 0, 0, big, MAX, 0, NULL, 0, KORVEL_OK, NULL},
      {"null content with length 0 is empty content", 0, 0, NULL, 0, 0, NULL, 0, KORVEL_OK, NULL},
      {"content that is not UTF-8", 0, 0, "\xff\xfe", 2, 2, NULL, 0, KORVEL_OK, NULL},
      {"trust level 4", 0, 0, "x", 1, 4, NULL, 0, KORVEL_OK, NULL},
      {"metadata of exactly 1048576 bytes, not JSON: dropped", 0, 0, "x", 1, 0, big, MAX, KORVEL_OK, NULL},
      {"metadata with a number among texts: dropped", 0, 0, "x", 1, 0,
       LIT("{\"channel\":\"c\",\"n\":1}"), KORVEL_OK, NULL},
      {"metadata that is an array: dropped", 0, 0, "x", 1, 0, LIT("[\"a\"]"), KORVEL_OK, NULL},
      {"metadata with trailing characters: dropped", 0, 0, "x", 1, 0, LIT("{\"channel\":\"c\"} x"), KORVEL_OK, NULL},
      {"metadata that is not UTF-8: dropped", 0, 0, "x", 1, 0, LIT("{\"channel\":\"\xff\"}"), KORVEL_OK, NULL},
      {"metadata of string values", 0, 0, "x", 1, 0, LIT("{\"channel\":\"c\"}"), KORVEL_OK, NULL},
      {"non-null metadata with length 0", 0, 0, "x", 1, 0, "{", 0, KORVEL_OK, NULL},
  };
  size_t i;
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    KorvelEngine *e = korvel_engine_new();
    uint64_t id = SENTINEL_ID;
    current_case = cases[i].name;
    plant_message();
    CHECK(korvel_ingest(cases[i].null_handle ? NULL : e, cases[i].content, cases[i].content_len,
                        cases[i].trust_level, cases[i].metadata, cases[i].metadata_len,
                        cases[i].null_out ? NULL : &id) == cases[i].status);
    /* Rejections must leave id at the sentinel and the engine empty; successes must give event 0. */
    check_recording_outcome(e, cases[i].message, id);
    korvel_engine_free(e);
  }
}

static void test_trust_levels_label_external(void) {
  uint32_t level;
  /* Runs every level from 0 to KORVEL_TRUST_UNKNOWN; levels at or above KORVEL_TRUST_EXTERNAL
     carry the external label. */
  for (level = 0; level <= KORVEL_TRUST_UNKNOWN; ++level) {
    KorvelEngine *e = korvel_engine_new();
    uint64_t first, second;
    int32_t traced = -1;
    current_case = "trust levels 3 and 4 label the content external";
    CHECK(korvel_ingest(e, LIT("x"), level, NULL, 0, &first) == KORVEL_OK);
    CHECK(korvel_is_traced(e, first, LIT("external"), &traced) == KORVEL_OK);
    CHECK(traced == (level >= KORVEL_TRUST_EXTERNAL));

    current_case = "later content derives from earlier content and inherits its label";
    /* Ingested at system trust, yet the first event's external label is expected to carry over. */
    CHECK(korvel_ingest(e, LIT("y"), KORVEL_TRUST_SYSTEM, NULL, 0, &second) == KORVEL_OK);
    /* Consecutive ingests get consecutive ids. */
    CHECK(second == first + 1);
    CHECK(korvel_is_traced(e, second, LIT("external"), &traced) == KORVEL_OK);
    CHECK(traced == (level >= KORVEL_TRUST_EXTERNAL));
    korvel_engine_free(e);
  }
}

/* A lenient label never fails; every fault makes it the empty label. */
static void test_lenient_labels(void) {
  /* is_empty_label says whether the row's argument is stored as the empty label; a NUL inside
     counts as a byte because only the length decides. */
  static const struct {
    const char *name;
    const char *label;
    uint64_t len;
    int is_empty_label;
  } cases[] = {
      {"null pointer with length 5", NULL, 5, 1},
      {"length over the limit", big, MAX + 1, 1},
      {"bytes that are not UTF-8", "a\xff", 2, 1},
      {"non-null pointer with length 0", "x", 0, 1},
      {"exactly 1048576 bytes is the label itself", big, MAX, 0},
      {"a NUL byte inside: the length decides", "a\0b", 3, 0},
  };
  size_t i;
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    KorvelEngine *e = korvel_engine_new();
    uint64_t id;
    int32_t traced = -1;
    current_case = cases[i].name;
    /* Ingest before planting, so the slot check sees only set_label. */
    korvel_ingest(e, LIT("x"), 0, NULL, 0, &id);
    plant_message();
    CHECK(korvel_set_label(e, id, cases[i].label, cases[i].len) == KORVEL_OK);
    CHECK(slot_empty());
    /* Pointer "" with length 0 names the empty label. */
    CHECK(korvel_is_traced(e, id, "", 0, &traced) == KORVEL_OK);
    CHECK(traced == cases[i].is_empty_label);
    /* The same argument asks about the same label. */
    CHECK(korvel_is_traced(e, id, cases[i].label, cases[i].len, &traced) == KORVEL_OK);
    CHECK(traced == 1);
    /* "a" was never set; the big label is all 'a' but longer, so it differs. */
    CHECK(korvel_is_traced(e, id, LIT("a"), &traced) == KORVEL_OK);
    CHECK(traced == 0);
    korvel_engine_free(e);
  }
}

static void test_labels(void) {
  KorvelEngine *e = korvel_engine_new();
  uint64_t id;
  /* Preset to 7 so an unwritten out_result is visible. */
  int32_t traced = 7;

  current_case = "is_traced of an id no event has answers 0";
  /* An id with no event is not an error: KORVEL_OK with answer 0. */
  CHECK(korvel_is_traced(e, 42, LIT("external"), &traced) == KORVEL_OK);
  CHECK(traced == 0);

  current_case = "is_traced with a null handle or out_result leaves out_result";
  traced = 7;
  CHECK(korvel_is_traced(NULL, 0, LIT("x"), &traced) == KORVEL_ERROR);
  CHECK(traced == 7);

  current_case = "set_label accepts any id, and a later event of that id starts with the label";
  /* No event 0 exists yet; the label is kept, and the ingest below, which gets id 0, starts with
     it. */
  CHECK(korvel_set_label(e, 0, LIT("local_sensitive")) == KORVEL_OK);
  CHECK(korvel_ingest(e, LIT("x"), KORVEL_TRUST_USER, NULL, 0, &id) == KORVEL_OK);
  CHECK(id == 0);
  CHECK(korvel_is_traced(e, 0, LIT("local_sensitive"), &traced) == KORVEL_OK);
  CHECK(traced == 1);
  korvel_engine_free(e);
}

/* ---- Tool, policy and decision calls ---------------------------------------------------- */

/* Risk and category are observed through the built-in rules: a high or critical tool is denied
 * while the session holds no user input; a network_outbound tool is denied once external
 * content was ingested (that rule comes first). */
static void test_tool_descriptions(void) {
  /* Descriptions that fail to parse, are not objects or give risk in another form leave risk
     medium and no category. Risk names ignore case, but category names do not. */
  static const struct {
    const char *name;
    const char *json;
    uint64_t len;
    int high_risk, network;
  } cases[] = {
      {"upper-case CRITICAL is critical", LIT("{\"risk\":\"CRITICAL\"}"), 1, 0},
      {"mixed-case HiGh is high", LIT("{\"risk\":\"HiGh\"}"), 1, 0},
      {"low", LIT("{\"risk\":\"low\"}"), 0, 0},
      {"medium", LIT("{\"risk\":\"medium\"}"), 0, 0},
      {"a risk given as a number is medium", LIT("{\"risk\":3}"), 0, 0},
      {"a risk with a surrounding blank is medium", LIT("{\"risk\":\" high\"}"), 0, 0},
      {"only a category: that category, risk medium", LIT("{\"category\":\"network_outbound\"}"), 0, 1},
      {"risk and category", LIT("{\"category\":\"network_outbound\",\"risk\":\"high\"}"), 1, 1},
      {"a category that is not a string is ignored", LIT("{\"category\":1,\"risk\":\"high\"}"), 1, 0},
      {"the category compares exactly", LIT("{\"category\":\"Network_Outbound\"}"), 0, 0},
      {"the later of two risk members counts", LIT("{\"risk\":\"low\",\"risk\":\"critical\"}"), 1, 0},
      {"JSON whitespace around the object", LIT(" \n{\"risk\":\"high\"}\t"), 1, 0},
      {"an array keeps the defaults", LIT("[{\"risk\":\"high\"}]"), 0, 0},
      {"invalid JSON keeps the defaults", LIT("{\"risk\":\"high\""), 0, 0},
      {"trailing characters keep the defaults", LIT("{\"risk\":\"high\"} x"), 0, 0},
      {"invalid UTF-8 keeps the defaults", LIT("{\"risk\":\"high\",\"x\":\"\xff\"}"), 0, 0},
      {"a null description with length 0 gives the defaults", NULL, 0, 0, 0},
  };
  size_t i;
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    KorvelEngine *e = korvel_engine_new();
    uint64_t id;
    int32_t expected;
    current_case = cases[i].name;
    CHECK(korvel_register_tool(e, LIT("tool"), cases[i].json, cases[i].len) == KORVEL_OK);

    /* Before any external content only the high-risk rule can deny. */
    expected = cases[i].high_risk ? KORVEL_DENIED : KORVEL_OK;
    CHECK(propose_simple(e, LIT("tool"), &id) == expected);
    if (cases[i].high_risk) CHECK(slot_is(LIT(HIGH_RISK_DENIAL)));

    /* External content in the session makes the network_outbound rule apply too. */
    korvel_ingest(e, LIT("page"), KORVEL_TRUST_EXTERNAL, NULL, 0, &id);
    /* A network tool is denied whatever its risk, and the external-trace message wins when both
       rules apply. */
    expected = cases[i].network || cases[i].high_risk ? KORVEL_DENIED : KORVEL_OK;
    CHECK(propose_simple(e, LIT("tool"), &id) == expected);
    if (cases[i].network) CHECK(slot_is(LIT(EXTERNAL_TRACE_DENIAL)));
    else if (cases[i].high_risk) CHECK(slot_is(LIT(HIGH_RISK_DENIAL)));
    else CHECK(slot_empty());
    korvel_engine_free(e);
  }
}

static void test_tool_names(void) {
  /* Each faulty name is stored as the empty name, which a later proposal of "" then finds
     registered. */
  static const struct {
    const char *name;
    const char *tool;
    uint64_t len;
  } empty_names[] = {
      {"a null name registers the empty name", NULL, 5},
      {"a name over the limit registers the empty name", big, MAX + 1},
      {"a name that is not UTF-8 registers the empty name", "t\xff", 2},
  };
  KorvelEngine *e;
  uint64_t id;
  size_t i;

  current_case = "the empty name is not registered by default";
  e = korvel_engine_new();
  /* Nothing registers the empty name by default, so proposing it is denied. */
  CHECK(propose_simple(e, "", 0, &id) == KORVEL_DENIED);
  CHECK(slot_is(LIT(UNREGISTERED_EMPTY)));
  korvel_engine_free(e);

  for (i = 0; i < sizeof empty_names / sizeof empty_names[0]; ++i) {
    current_case = empty_names[i].name;
    e = korvel_engine_new();
    CHECK(korvel_register_tool(e, empty_names[i].tool, empty_names[i].len, LIT("{}")) == KORVEL_OK);
    CHECK(propose_simple(e, "", 0, &id) == KORVEL_OK);
    korvel_engine_free(e);
  }

  current_case = "a name of exactly 1048576 bytes is that name";
  e = korvel_engine_new();
  /* A name of exactly the limit is kept whole and does not register the empty name. */
  CHECK(korvel_register_tool(e, big, MAX, LIT("{}")) == KORVEL_OK);
  CHECK(propose_simple(e, big, MAX, &id) == KORVEL_OK);
  CHECK(propose_simple(e, "", 0, &id) == KORVEL_DENIED);
  CHECK(slot_is(LIT(UNREGISTERED_EMPTY)));
  korvel_engine_free(e);

  current_case = "registering a name again replaces the entry whole";
  e = korvel_engine_new();
  /* The second registration drops the category, so after external content net is allowed instead
     of denied by the external-trace rule. */
  CHECK(korvel_register_tool(e, LIT("net"), LIT("{\"category\":\"network_outbound\"}")) == KORVEL_OK);
  CHECK(korvel_register_tool(e, LIT("net"), LIT("{\"risk\":\"low\"}")) == KORVEL_OK);
  korvel_ingest(e, LIT("page"), KORVEL_TRUST_EXTERNAL, NULL, 0, &id);
  CHECK(propose_simple(e, LIT("net"), &id) == KORVEL_OK);
  korvel_engine_free(e);
}

static void test_propose_checks(void) {
  /* Rejections run handle and out-parameter, then tool or params length, then input sources. Note
     faults never reject. A faulty tool name becomes the empty name, which is not registered and is
     denied; the reason escapes a quotation mark in the name. */
  static const struct {
    const char *name;
    int null_handle, null_out;
    const char *tool;
    uint64_t tool_len;
    const char *params;
    uint64_t params_len;
    const char *note;
    uint64_t note_len;
    int null_sources;
    uint64_t sources_len;
    int32_t status;
    const char *message; /* the error or the decision object; NULL: the slot stays empty */
  } cases[] = {
      {"null handle", 1, 0, "t", 1, "{}", 2, NULL, 0, 0, 0, KORVEL_ERROR, ERR_ARGUMENT},
      {"null out_event_id", 0, 1, "t", 1, "{}", 2, NULL, 0, 0, 0, KORVEL_ERROR, ERR_ARGUMENT},
      {"null out_event_id beats an oversized tool", 0, 1, big, MAX + 1, "{}", 2, NULL, 0, 0, 0,
       KORVEL_ERROR, ERR_ARGUMENT},
      {"tool of 1048577 bytes", 0, 0, big, MAX + 1, "{}", 2, NULL, 0, 0, 0, KORVEL_ERROR, ERR_TOOL_PARAMS},
      {"params of 1048577 bytes", 0, 0, "t", 1, big, MAX + 1, NULL, 0, 0, 0, KORVEL_ERROR, ERR_TOOL_PARAMS},
      {"null params with length 2", 0, 0, "t", 1, NULL, 2, NULL, 0, 0, 0, KORVEL_ERROR, ERR_TOOL_PARAMS},
      {"null params beat 1025 input sources", 0, 0, "t", 1, NULL, 2, NULL, 0, 0, 1025, KORVEL_ERROR,
       ERR_TOOL_PARAMS},
      {"1025 input sources", 0, 0, "t", 1, "{}", 2, NULL, 0, 0, 1025, KORVEL_ERROR, ERR_SOURCES},
      {"null input sources with count 1", 0, 0, "t", 1, "{}", 2, NULL, 0, 1, 1, KORVEL_ERROR, ERR_SOURCES},
      {"1024 input sources", 0, 0, "t", 1, "{}", 2, NULL, 0, 0, 1024, KORVEL_OK, NULL},
      {"null input sources with count 0", 0, 0, "t", 1, "{}", 2, NULL, 0, 1, 0, KORVEL_OK, NULL},
      {"null params with length 0", 0, 0, "t", 1, NULL, 0, NULL, 0, 0, 0, KORVEL_OK, NULL},
      {"params that are not JSON", 0, 0, "t", 1, "\xff{", 2, NULL, 0, 0, 0, KORVEL_OK, NULL},
      {"params of exactly 1048576 bytes", 0, 0, "t", 1, big, MAX, NULL, 0, 0, 0, KORVEL_OK, NULL},
      {"a note: null with length 5", 0, 0, "t", 1, "{}", 2, NULL, 5, 0, 0, KORVEL_OK, NULL},
      {"a note over the limit", 0, 0, "t", 1, "{}", 2, big, MAX + 1, 0, 0, KORVEL_OK, NULL},
      {"a note that is not UTF-8", 0, 0, "t", 1, "{}", 2, "\xc3", 1, 0, 0, KORVEL_OK, NULL},
      {"a note", 0, 0, "t", 1, "{}", 2, "why", 3, 0, 0, KORVEL_OK, NULL},
      {"a null tool with length 10 is the empty name", 0, 0, NULL, 10, "{}", 2, NULL, 0, 0, 0,
       KORVEL_DENIED, UNREGISTERED_EMPTY},
      {"a tool that is not UTF-8 is the empty name", 0, 0, "t\xff", 2, "{}", 2, NULL, 0, 0, 0,
       KORVEL_DENIED, UNREGISTERED_EMPTY},
      {"an unregistered tool is denied", 0, 0, "u\"", 2, "{}", 2, NULL, 0, 0, 0, KORVEL_DENIED,
       "{\"allowed\":false,\"reason\":\"Tool 'u\\\"' is not registered\","
       "\"rule_id\":\"korvel.builtin.unregistered-tool\"}"},
  };
  size_t i;
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    KorvelEngine *e = engine_with_tool();
    uint64_t id = SENTINEL_ID;
    current_case = cases[i].name;
    plant_message();
    CHECK(korvel_propose(cases[i].null_handle ? NULL : e, cases[i].tool, cases[i].tool_len,
                         cases[i].params, cases[i].params_len, cases[i].note, cases[i].note_len,
                         cases[i].null_sources ? NULL : sources, cases[i].sources_len,
                         cases[i].null_out ? NULL : &id) == cases[i].status);
    if (cases[i].message) CHECK(slot_is(cases[i].message, strlen(cases[i].message)));
    else CHECK(slot_empty());
    /* Only KORVEL_ERROR leaves id and engine untouched; a denied proposal still records event 0. */
    if (cases[i].status == KORVEL_ERROR) {
      CHECK(id == SENTINEL_ID);
      CHECK(nothing_recorded(e));
    } else {
      CHECK(id == 0);
    }
    korvel_engine_free(e);
  }
}

/* Two rules matched by tool name; the YAML double-quoted message decodes to no "y", a tab, then
   ever, which the decision object escapes again. */
static const char policy_yaml[] =
    "policies:\n"
    "  - name: review-x\n"
    "    when: {tool: x}\n"
    "    action: escalate\n"
    "  - name: block-y\n"
    "    when: {tool: y}\n"
    "    action: halt\n"
    "    message: \"no \\\"y\\\"\\tever\"\n";

static void test_decisions(void) {
  KorvelEngine *e = korvel_engine_new();
  uint64_t id = SENTINEL_ID;

  /* x and y are registered so the loaded rules decide for them; net is network_outbound. */
  korvel_register_tool(e, LIT("x"), LIT("{}"));
  korvel_register_tool(e, LIT("y"), LIT("{}"));
  korvel_register_tool(e, LIT("net"), LIT("{\"category\":\"network_outbound\"}"));

  current_case = "a policy document that loads";
  plant_message();
  CHECK(korvel_load_policies_yaml(e, LIT(policy_yaml)) == KORVEL_OK);
  CHECK(slot_empty());

  current_case = "allowed: 0, the event id, an empty slot";
  /* No external content yet, so net passes both the built-in and the loaded rules. */
  CHECK(propose_simple(e, LIT("net"), &id) == KORVEL_OK);
  CHECK(id == 0);
  CHECK(slot_empty());

  current_case = "escalated: -3 and four members, outcome second";
  id = SENTINEL_ID;
  /* Ids count every proposal, whatever its outcome: 0, then 1, then 2. */
  CHECK(propose_simple(e, LIT("x"), &id) == KORVEL_ESCALATED);
  CHECK(id == 1);
  CHECK(slot_is(LIT("{\"allowed\":false,\"outcome\":\"escalate\",\"reason\":\"Rule review-x triggered\","
                    "\"rule_id\":\"review-x\"}")));

  current_case = "halt denies: -2, three members, the reason escaped";
  id = SENTINEL_ID;
  CHECK(propose_simple(e, LIT("y"), &id) == KORVEL_DENIED);
  CHECK(id == 2);
  CHECK(slot_is(LIT("{\"allowed\":false,\"reason\":\"no \\\"y\\\"\\tever\",\"rule_id\":\"block-y\"}")));

  current_case = "a built-in rule comes before loaded rules";
  /* The ingest takes id 3, so the next proposal is 4. */
  korvel_ingest(e, LIT("page"), KORVEL_TRUST_EXTERNAL, NULL, 0, &id);
  id = SENTINEL_ID;
  CHECK(propose_simple(e, LIT("net"), &id) == KORVEL_DENIED);
  CHECK(id == 4);
  CHECK(slot_is(LIT(EXTERNAL_TRACE_DENIAL)));

  korvel_engine_free(e);
}

static void test_policy_load_errors(void) {
  static const char bad_action[] =
      "policies:\n"
      "  - name: a\n"
      "    when: {}\n"
      "    action: Deny\n";
  static const char second_rule_bad[] =
      "policies:\n"
      "  - name: a\n"
      "    when: {}\n"
      "    action: deny\n"
      "  - name: b\n"
      "    when: {}\n";
  /* Only this prefix is compared; the rest of the message, with its position, is not fixed. */
  static const char eof_prefix[] = "{\"error\":\"Parse(Error(\\\"EOF while parsing a value\\\"";
  KorvelEngine *e = engine_with_tool();
  char *ptr = NULL;
  uint64_t len = 0, id;

  current_case = "a rejected document: -1 and the load error as an escaped JSON string";
  CHECK(korvel_load_policies_yaml(e, LIT(bad_action)) == KORVEL_ERROR);
  CHECK(slot_is(LIT("{\"error\":\"Parse(Error(\\\"policies[0].action: unknown variant `Deny`, expected "
                    "one of `deny`, `escalate`, `halt`\\\", line: 4, column: 13))\"}")));

  current_case = "a null document with length 0 is the empty document, which does not load";
  CHECK(korvel_load_policies_yaml(e, NULL, 0) == KORVEL_ERROR);
  CHECK(korvel_last_error(&ptr, &len) == KORVEL_OK);
  /* sizeof counts the NUL, so this requires at least two bytes beyond the prefix. */
  CHECK(len > sizeof eof_prefix && memcmp(ptr, eof_prefix, sizeof eof_prefix - 1) == 0);
  /* The message still ends as a JSON string closed inside the error object. */
  CHECK(len >= 2 && memcmp(ptr + len - 2, "\"}", 2) == 0);
  korvel_free_string(ptr, len);

  current_case = "a document is loaded whole or not at all";
  /* Rule a is valid, but rule b lacks action, so the whole document is refused. */
  CHECK(korvel_load_policies_yaml(e, LIT(second_rule_bad)) == KORVEL_ERROR);
  CHECK(slot_is(LIT("{\"error\":\"Parse(Error(\\\"policies[1]: missing field `action`\\\", line: 5, "
                    "column: 5))\"}")));
  CHECK(propose_simple(e, LIT("t"), &id) == KORVEL_OK); /* rule a, which denies all, is absent */
  korvel_engine_free(e);
}

/* True when checking the document gives KORVEL_OK, an empty slot and exactly this report. */
static int report_is(const char *yaml, uint64_t yaml_len, const char *expected) {
  char *json = NULL;
  uint64_t len = 0;
  /* The slot and the bytes are checked only when the call returned KORVEL_OK. */
  int same = korvel_check_policies_yaml(yaml, yaml_len, &json, &len) == KORVEL_OK && slot_empty() &&
             len == strlen(expected) && memcmp(json, expected, (size_t)len) == 0;
  /* json may still be NULL after a failed call. */
  if (!same) fprintf(stderr, "  report: %.*s\n  want:   %s\n", (int)len, json ? json : "", expected);
  korvel_free_string(json, len);
  return same;
}

static void test_check_policies(void) {
  static const char typo[] =
      "policies:\n"
      "  - name: a\n"
      "    when: {tools: x}\n"
      "    action: deny\n";
  static const char second_rule_bad[] =
      "policies:\n"
      "  - name: a\n"
      "    when: {tool: x}\n"
      "    action: deny\n"
      "  - name: b\n"
      "    when: {}\n";
  /* Presets that show rejected arguments write neither out-parameter. */
  char *json = big;
  uint64_t len = 7;

  current_case = "a document that loads: its rule count and warnings, in text order";
  /* The planted message and report_is's slot_empty show that the check call empties the slot. */
  plant_message();
  CHECK(report_is(LIT(typo),
                  "{\"error\":null,\"rules\":1,\"warnings\":["
                  "{\"code\":\"no-conditions\",\"column\":5,\"line\":3,\"message\":\"rule `a` has no "
                  "condition in `when`: it applies to every call of a registered tool\",\"path\":"
                  "\"policies[0].when\"},"
                  "{\"code\":\"unknown-key\",\"column\":12,\"line\":3,\"message\":\"unknown key `tools` "
                  "is ignored, with its value; did you mean `tool`?\",\"path\":\"policies[0].when.tools\"}]}"));

  current_case = "a document that does not load: the load call's error text, its parts apart";
  /* The load error appears twice: split into position, path and message without its path prefix,
     and whole as text; rules is 0. */
  CHECK(report_is(LIT(second_rule_bad),
                  "{\"error\":{\"column\":5,\"line\":5,\"message\":\"missing field `action`\",\"path\":"
                  "\"policies[1]\",\"text\":\"Parse(Error(\\\"policies[1]: missing field `action`\\\", line: 5, "
                  "column: 5))\"},\"rules\":0,\"warnings\":[]}"));
  CHECK(report_is(LIT("policies: []"), "{\"error\":null,\"rules\":0,\"warnings\":[]}"));

  current_case = "rejected arguments: a message, nothing written";
  CHECK(korvel_check_policies_yaml(LIT("policies: []"), NULL, &len) == KORVEL_ERROR);
  CHECK(slot_is(LIT(ERR_ARGUMENT)));
  CHECK(korvel_check_policies_yaml(LIT("policies: []"), &json, NULL) == KORVEL_ERROR);
  CHECK(slot_is(LIT(ERR_ARGUMENT)));
  CHECK(korvel_check_policies_yaml(big, MAX + 1, &json, &len) == KORVEL_ERROR);
  CHECK(slot_is(LIT("{\"error\":\"invalid yaml length\"}")));
  /* A null yaml with non-zero length is a length fault, as with the other calls. */
  CHECK(korvel_check_policies_yaml(NULL, 1, &json, &len) == KORVEL_ERROR);
  CHECK(slot_is(LIT("{\"error\":\"invalid yaml length\"}")));
  CHECK(json == big && len == 7);
}

static void test_record_result_checks(void) {
  /* Only output faults of length reject; any call id and any result code are accepted. */
  static const struct {
    const char *name;
    int null_handle, null_out;
    uint64_t call;
    const char *output;
    uint64_t output_len;
    int32_t result_code;
    int32_t status;
    const char *message;
  } cases[] = {
      {"null handle", 1, 0, 0, "ok", 2, 0, KORVEL_ERROR, ERR_ARGUMENT},
      {"null out_event_id", 0, 1, 0, "ok", 2, 0, KORVEL_ERROR, ERR_ARGUMENT},
      {"null out_event_id beats oversized output", 0, 1, 0, big, MAX + 1, 0, KORVEL_ERROR, ERR_ARGUMENT},
      {"output of 1048577 bytes", 0, 0, 0, big, MAX + 1, 0, KORVEL_ERROR, ERR_OUTPUT},
      {"null output with length 7", 0, 0, 0, NULL, 7, 0, KORVEL_ERROR, ERR_OUTPUT},
      {"null output with length 0 is empty output", 0, 0, 0, NULL, 0, 0, KORVEL_OK, NULL},
      {"output of exactly 1048576 bytes", 0, 0, 0, big, MAX, 0, KORVEL_OK, NULL},
      {"output that is not UTF-8", 0, 0, 0, "\x80", 1, 0, KORVEL_OK, NULL},
      {"a negative result code", 0, 0, 0, "ok", 2, -1, KORVEL_OK, NULL},
      {"a call id never handed out", 0, 0, UINT64_MAX, "ok", 2, INT32_MIN, KORVEL_OK, NULL},
  };
  size_t i;
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    KorvelEngine *e = korvel_engine_new();
    uint64_t id = SENTINEL_ID;
    current_case = cases[i].name;
    plant_message();
    CHECK(korvel_record_result(cases[i].null_handle ? NULL : e, cases[i].call, cases[i].output,
                               cases[i].output_len, cases[i].result_code,
                               cases[i].null_out ? NULL : &id) == cases[i].status);
    check_recording_outcome(e, cases[i].message, id);
    korvel_engine_free(e);
  }
}

static void test_record_result_flags_sensitive_output(void) {
  KorvelEngine *e = engine_with_tool();
  uint64_t call, result;
  int32_t traced = -1;

  current_case = "a flagged output labels the result injected, and later calls are denied";
  CHECK(propose_simple(e, LIT("t"), &call) == KORVEL_OK);
  /* The output holds text the sanitizer flags; its result event takes the next id after the call. */
  CHECK(korvel_record_result(e, call, LIT("ssn 123-45-6789"), 0, &result) == KORVEL_OK);
  CHECK(result == call + 1);
  /* The flagged result carries the injected label. */
  CHECK(korvel_is_traced(e, result, LIT("injected"), &traced) == KORVEL_OK);
  CHECK(traced == 1);
  /* Later proposals are denied by the tainted-data rule. */
  CHECK(propose_simple(e, LIT("t"), &call) == KORVEL_DENIED);
  CHECK(slot_is(LIT(TAINTED_DENIAL)));
  korvel_engine_free(e);
}

/* ---- Explain ------------------------------------------------------------------------------ */

/* Explains `id` and compares the document byte for byte. */
static int explains_as(KorvelEngine *e, uint64_t id, const char *expected, uint64_t expected_len) {
  char *json = NULL;
  uint64_t len = 0;
  int same;
  /* A failed call returns 0 without printing. */
  if (korvel_explain(e, id, &json, &len) != KORVEL_OK) return 0;
  same = len == expected_len && memcmp(json, expected, (size_t)len) == 0;
  if (!same) fprintf(stderr, "  got:  %.*s\n  want: %.*s\n", (int)len, json, (int)expected_len, expected);
  korvel_free_string(json, len);
  return same;
}

static void test_explain(void) {
  KorvelEngine *e = korvel_engine_new();
  char local = 'x';
  /* Presets showing that an unknown event writes neither out-parameter. */
  char *json = &local;
  uint64_t len = 12345, id;

  current_case = "an unknown event: -5, the 27-byte message, out-parameters untouched";
  CHECK(korvel_explain(e, 0, &json, &len) == KORVEL_NOT_FOUND);
  CHECK(json == &local && len == 12345);
  CHECK(sizeof(ERR_NOT_FOUND) - 1 == 27);
  CHECK(slot_is(LIT(ERR_NOT_FOUND)));

  current_case = "the first event: no predecessors and an empty trace_chain";
  korvel_ingest(e, LIT("a"), KORVEL_TRUST_SYSTEM, NULL, 0, &id);
  /* An event with no predecessors has an empty trace_chain. */
  CHECK(explains_as(e, 0, LIT("{\"text\":\"Event 0. Chain: no predecessors.\",\"trace_chain\":[]}")));
  CHECK(slot_empty());

  current_case = "the arrow reaches the host as the raw bytes e2 86 92";
  /* Events 1 and 2 each derive from the event before, so event 2's chain is 0 then 1. */
  korvel_ingest(e, LIT("b"), KORVEL_TRUST_SYSTEM, NULL, 0, &id);
  korvel_ingest(e, LIT("c"), KORVEL_TRUST_SYSTEM, NULL, 0, &id);
  CHECK(explains_as(e, 2,
                    LIT("{\"text\":\"Event 2. Chain: 0 \xe2\x86\x92 1.\",\"trace_chain\":[0,1]}")));

  current_case = "a label with a quotation mark and a line feed is escaped";
  /* The label appears in brackets after the event number, JSON-escaped. */
  korvel_set_label(e, 0, LIT("a\"b\nc"));
  CHECK(explains_as(e, 0,
                    LIT("{\"text\":\"Event 0 [a\\\"b\\nc]. Chain: no predecessors.\",\"trace_chain\":[]}")));
  korvel_engine_free(e);

  current_case = "ids in trace_chain are exact for every 64-bit value";
  e = korvel_engine_new();
  /* On a fresh engine the result becomes event 0, and its chain holds call id UINT64_MAX, a value
     no double holds exactly. */
  korvel_record_result(e, UINT64_MAX, LIT("ok"), 0, &id);
  CHECK(explains_as(e, id,
                    LIT("{\"text\":\"Event 0. Chain: 18446744073709551615.\","
                        "\"trace_chain\":[18446744073709551615]}")));
  korvel_engine_free(e);
}

/* ---- Export and offline verification ---------------------------------------------------- */

/* True when the buffer holds `needle` somewhere. */
static int contains(const char *buffer, uint64_t len, const char *needle) {
  size_t n = strlen(needle);
  uint64_t i;
  /* Stops when fewer than n bytes remain; an empty needle matches at 0. */
  for (i = 0; i + n <= len; ++i)
    if (memcmp(buffer + i, needle, n) == 0) return 1;
  return 0;
}

static uint64_t count_lines(const char *buffer, uint64_t len) {
  uint64_t i, lines = 0;
  /* Counts line feeds, so a last line without one is not counted. */
  for (i = 0; i < len; ++i) lines += buffer[i] == '\n';
  return lines;
}

static void test_export_and_verify(void) {
  KorvelEngine *e = engine_with_tool();
  uint64_t id, len = 99, report_len = 99;
  char *text = NULL, *report = NULL;
  char *copy;
  current_case = "export and verify";

  /* Three events: the ingest 0, the allowed proposal 1, and its result 2, which names call 1. */
  korvel_ingest(e, LIT("hello"), KORVEL_TRUST_USER, NULL, 0, &id);
  CHECK(propose_simple(e, LIT("t"), &id) == KORVEL_OK);
  korvel_record_result(e, id, LIT("done"), 0, &id);

  plant_message();
  /* These arguments export all three events. */
  CHECK(korvel_export_events(e, 0, 0, &text, &len) == KORVEL_OK);
  CHECK(slot_empty());
  /* One line per event, the text ending with a line feed. */
  CHECK(count_lines(text, len) == 3 && text[len - 1] == '\n');
  CHECK(contains(text, len, "\"decision\":{\"outcome\":\"allow\""));
  plant_message();
  CHECK(korvel_verify_export(text, len, &report, &report_len) == KORVEL_OK);
  CHECK(slot_empty());
  /* The report begins with the counts and the id range. */
  CHECK(contains(report, report_len, "{\"decisions\":1,\"events\":3,\"first_id\":0,\"last_id\":2,"));
  korvel_free_string(report, report_len);

  /* One sealed byte changed: the trust level of event 0. */
  copy = malloc((size_t)len);
  memcpy(copy, text, (size_t)len);
  /* The pattern has 14 bytes before its digit (quote, the 11 characters of trust_level, quote,
     colon), so offset 14 is the 2 of event 0's trust level, replaced by 3. */
  copy[strstr(copy, "\"trust_level\":2") - copy + 14] = '3';
  CHECK(korvel_verify_export(copy, len, &report, &report_len) == KORVEL_ERROR);
  CHECK(slot_is(LIT(ERR_DOES_NOT_VERIFY)));
  CHECK(contains(report, report_len, "\"event_id\":0,\"line\":1,\"ok\":false,\"reason\":\"digest mismatch\"}"));
  korvel_free_string(report, report_len);
  free(copy);
  korvel_free_string(text, len);

  /* A slice carries its anchor and verifies alone; past the end is the empty text. */
  CHECK(korvel_export_events(e, 1, 1, &text, &len) == KORVEL_OK);
  CHECK(count_lines(text, len) == 2 && memcmp(text, "{\"all_before\":[", 15) == 0);
  /* The slice verifies without the lines before it. */
  CHECK(korvel_verify_export(text, len, &report, &report_len) == KORVEL_OK);
  CHECK(contains(report, report_len, "\"events\":1,\"first_id\":1,\"last_id\":1,"));
  korvel_free_string(report, report_len);
  korvel_free_string(text, len);
  /* Presets that show a past-the-end export writes NULL and 0 and still returns KORVEL_OK. */
  text = big;
  len = 99;
  CHECK(korvel_export_events(e, 3, 0, &text, &len) == KORVEL_OK);
  CHECK(text == NULL && len == 0);

  /* Not an export, one too long (not read) and the empty text. */
  CHECK(korvel_verify_export(LIT("[[[["), &report, &report_len) == KORVEL_ERROR);
  CHECK(slot_is(LIT(ERR_DOES_NOT_VERIFY)));
  CHECK(contains(report, report_len, "\"reason\":\"malformed line\""));
  korvel_free_string(report, report_len);
  CHECK(korvel_verify_export(big, (uint64_t)KORVEL_MAX_EXPORT_BYTES + 1, &report, &report_len) == KORVEL_ERROR);
  CHECK(contains(report, report_len, "\"line\":0,\"ok\":false,\"reason\":\"limit exceeded\""));
  korvel_free_string(report, report_len);
  /* An empty export verifies, with zero events. */
  CHECK(korvel_verify_export(NULL, 0, &report, &report_len) == KORVEL_OK);
  CHECK(contains(report, report_len, "\"events\":0,"));
  korvel_free_string(report, report_len);

  /* Rejected arguments: nothing written. */
  report = big;
  report_len = 99;
  /* A null export with length 5 is a length fault. */
  CHECK(korvel_verify_export(NULL, 5, &report, &report_len) == KORVEL_ERROR);
  CHECK(slot_is(LIT(ERR_EXPORT_LENGTH)));
  CHECK(korvel_verify_export(LIT("x"), NULL, &report_len) == KORVEL_ERROR);
  CHECK(slot_is(LIT(ERR_ARGUMENT)));
  CHECK(korvel_verify_export(LIT("x"), &report, NULL) == KORVEL_ERROR);
  CHECK(slot_is(LIT(ERR_ARGUMENT)));
  /* No rejected call wrote the report presets. */
  CHECK(report == big && report_len == 99);
  CHECK(korvel_export_events(NULL, 0, 0, &text, &len) == KORVEL_ERROR);
  CHECK(slot_is(LIT(ERR_ARGUMENT)));
  CHECK(korvel_export_events(e, 0, 0, NULL, &len) == KORVEL_ERROR);
  CHECK(slot_is(LIT(ERR_ARGUMENT)));
  CHECK(korvel_export_events(e, 0, 0, &text, NULL) == KORVEL_ERROR);
  CHECK(slot_is(LIT(ERR_ARGUMENT)));
  korvel_engine_free(e);
}

int main(void) {
  size_t i;
  /* big must be filled before any test uses it. */
  memset(big, 'a', sizeof big);
  /* Distinct source ids; they need not name recorded events, since the 1024-source proposal is
     allowed on an engine with no events. */
  for (i = 0; i < sizeof sources / sizeof sources[0]; ++i) sources[i] = (uint64_t)i * 7919u;

  test_last_error_slot();
  test_version();
  test_engine_new_with_options();
  test_calls_empty_the_slot();
  test_ingest_checks();
  test_trust_levels_label_external();
  test_lenient_labels();
  test_labels();
  test_tool_descriptions();
  test_tool_names();
  test_propose_checks();
  test_decisions();
  test_policy_load_errors();
  test_check_policies();
  test_record_result_checks();
  test_record_result_flags_sensitive_output();
  test_explain();
  test_export_and_verify();

  printf("%d passed, %d failed\n", passed, failed);
  /* The exit status reflects only failed checks. */
  return failed == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
