#pragma once
// Scripted NPC dialogues: the few NPCs of the world that can be talked to.
// Each script is a greeting and a fixed, ordered list of topics (and for some
// a farewell), keyed by NPC group id and run by one stateless engine.
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct DialogueChoice {
  std::string ID;    // "topic-<n>" or "goodbye"
  std::string Text;  // the player's line
  friend bool operator==(const DialogueChoice&, const DialogueChoice&) = default;
};

// What the NPC says and what the player may answer. An empty dialogue (no
// text, no choices) means the NPC has nothing to say to that topic.
struct Dialogue {
  std::string Text;
  std::vector<DialogueChoice> Choices;
  friend bool operator==(const Dialogue&, const Dialogue&) = default;
};

// One topic of a script: its id, the player's line and the NPC's reply.
struct npcScriptEntry {
  std::string ID;
  std::string Choice;
  std::string Reply;
};

inline constexpr std::string_view dialogueGoodbye = "goodbye";

// The shared engine. The empty topic opens the dialogue (greeting and every
// choice); a known topic gives its reply and every choice again; "goodbye"
// gives the farewell alone; anything else gives an empty dialogue.
Dialogue recoveredDialogue(std::string_view topic, std::string_view greeting, std::span<const npcScriptEntry> entries);

struct NPCScript {
  std::string Source;  // provenance note; nothing reads it
  std::string Greeting;
  std::vector<npcScriptEntry> Entries;

  // The NPC's answer to a topic ("" opens the dialogue).
  Dialogue Talk(std::string_view topic) const { return recoveredDialogue(topic, Greeting, Entries); }
};

// The 16 built-in scripts by NPC group id.
const std::map<std::string, NPCScript, std::less<>>& NPCScripts();
// The script of a group, or null when the group's NPC cannot be talked to.
const NPCScript* npcScript(std::string_view groupID);

}  // namespace qv
