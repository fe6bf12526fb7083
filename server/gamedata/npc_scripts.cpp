/*
 * Holds the fixed conversations of certain NPC groups and turns a chosen topic into the next piece
 * of dialogue. buildScripts writes the conversations out as short rows, script() gives each row
 * its topic ID, and NPCScripts keeps the finished map for the whole run. npcScript finds a
 * conversation by group ID, and recoveredDialogue answers from a greeting and a list of entries.
 * No progress is stored between calls: the topic passed in decides the answer, and the choices are
 * rebuilt from the entries each time.
 */
#include "gamedata/npc_scripts.hpp"

#include <initializer_list>
#include <utility>

namespace qv {

// An empty topic opens the conversation with the greeting and all choices. A known topic gives its
// reply and again all choices, including the one just asked. The farewell gives its reply and no
// choices, and an unknown topic gives an empty Dialogue. With a script of topic-1, topic-2 and a
// farewell, asking topic-2 returns the second reply and three choices, while topic-9 returns
// nothing.
Dialogue recoveredDialogue(std::string_view topic, std::string_view greeting, std::span<const npcScriptEntry> entries) {
  Dialogue out;
  if (topic.empty()) out.Text = greeting;
  for (const auto& entry : entries) {
    // The choices are collected during the search, in the order of the entries, so the loop has to
    // run to the end even after the topic is found.
    out.Choices.push_back({entry.ID, entry.Choice});
    if (topic == entry.ID) {
      // Returns a fresh Dialogue because out already holds the choices gathered so far, and a
      // farewell must offer none.
      if (entry.ID == dialogueGoodbye) return Dialogue{entry.Reply, {}};
      out.Text = entry.Reply;
    }
  }
  // Text still empty after a real topic means that no entry with a reply matched. The choices
  // gathered by then are dropped, so a caller does not get a list of questions without an answer.
  // An empty topic passes even if the greeting is empty.
  if (topic.empty() || !out.Text.empty()) return out;
  return {};
}

namespace {

// One row of a conversation in the compact form used below. The pointers refer to string literals,
// which last for the whole run, so a row owns nothing.
struct line {
  int topic;  // 0 for the farewell
  const char* choice;
  const char* reply;
};

// Turns the compact rows into entries and keeps their order, which is the order in which
// recoveredDialogue lists the choices. Numbers are not checked for duplicates: with two rows of
// the same non-zero number, both would be offered and the later reply would win.
NPCScript script(const char* source, const char* greeting, std::initializer_list<line> lines) {
  NPCScript s;
  s.Source = source;
  s.Greeting = greeting;
  for (const auto& l : lines) {
    // The ID comes from the row's number, not its position: 4 becomes "topic-4" wherever it
    // stands. Inserting or moving rows therefore leaves the other IDs alone, while renumbering a
    // row changes the ID that a caller must send. The explicit std::string gives both branches of
    // the conditional the same type.
    s.Entries.push_back(
        {l.topic == 0 ? std::string(dialogueGoodbye) : "topic-" + std::to_string(l.topic), l.choice, l.reply});
  }
  return s;
}

// Builds the map from NPC group ID to conversation. The whole ID is the key, so two groups that
// share the leading number are still separate entries. Assignment through operator[] means that a
// key used twice would silently keep the later script, so a new block needs an ID not used above
// or below it.
std::map<std::string, NPCScript, std::less<>> buildScripts() {
  std::map<std::string, NPCScript, std::less<>> s;

  // The numbers run from 1 to 19 and go on with 22 and 23, so the IDs jump from topic-19 to
  // topic-22; lookup goes by ID and does not mind the gap. There is no row 0, so each of the 21
  // replies comes back with all 21 choices. Follow-ups such as "What oath?" are on offer from the
  // greeting on, whether or not the wardens were asked about first, so a reply has to make sense
  // on its own.
  s["710/district/0/fixed/23"] = script(
      "Written for the local content set: the cloister's chronicler, who tells the history of the coast.",
      "Sit, if you have patience. The chronicle of the Veil Cloister is long, and I am its only reader left.",
      {
          {1, "What is this place?",
           "The Veil Cloister. It was raised to keep the lamps of the coast burning through the long fogs."},
          {2, "Who founded it?",
           "Seven lamp-keepers who refused to leave when the harbour masters did. Their names are cut above the east "
           "door."},
          {3, "Why the fogs?",
           "The sea breathes out at night. Nobody has ever explained it better than that, and many have tried."},
          {4, "Tell me about Lanternport.",
           "Lanternport grew around the first great lamp. Every street there still bends toward the water."},
          {5, "What happened to the harbour masters?",
           "They sailed for the southern isles and were not heard from again. The chronicle leaves a blank page for "
           "them."},
          {6, "Is the chronicle complete?",
           "No chronicle is. I write one page for each season, whether or not anything happens."},
          {7, "What do you write when nothing happens?",
           "The weather, the price of oil, and who came to the door. You are in this season's page already."},
          {8, "Who are the wardens here?",
           "Volunteers who walk the cloister at night and keep the doors. They take their oath very seriously."},
          {9, "What oath?",
           "To leave no lamp unlit and no traveller outside. It is shorter than most oaths and harder to keep."},
          {10, "Tell me about the marshes.",
           "The marshes beyond the outskirts were farmland once. The sea took them back one tide at a time."},
          {11, "Are the marshes dangerous?",
           "Only to the careless. Stalkers hunt there at dusk, and crawlers sleep in the silt."},
          {12, "What are the stalkers?",
           "Bramble stalkers. They were here before us and consider us a passing inconvenience."},
          {13, "Tell me about the proving fields.",
           "Three fields where newcomers learn to stand their ground. The drill instructors there are strict but "
           "fair."},
          {14, "Why three fields?",
           "One for each banner, so that no side can say its recruits were trained by another."},
          {15, "What are the banners?",
           "Old allegiances. The chronicle records them without choosing between them, and so should you, for now."},
          {16, "Who keeps order in the city?",
           "The harbour watch. They are fewer than they should be and prouder than they need to be."},
          {17, "What is the oldest thing in the cloister?",
           "The first lamp's wick, kept in a glass case. It has not burned in three hundred years."},
          {18, "Can I read the chronicle?", "You may read the copy in the east hall. The original stays with me."},
          {19, "Is there anything you do not know?",
           "Almost everything. A chronicler only knows what others bothered to tell him."},
          {22, "Tell me about the archivist.",
           "Neme keeps the ledgers and letters. I keep the story. We argue about which matters more."},
          {23, "How can I help the cloister?",
           "Come back with news. Every traveller's tale is a line in the chronicle."},
      });

  // Has 22 rows, numbered 1 to 18 and 23 to 26. Topic 26 thanks the archivist but carries an
  // ordinary number, so its reply still comes with the full list of choices. Topics 6 and 7 set
  // the ledgers against the chronicle, and topic 22 of the chronicler above tells the same quarrel
  // from the other side; a change to one should keep the other in step.
  s["710/district/0/fixed/22"] = script(
      "Written for the local content set: the cloister's archivist, keeper of ledgers, letters and charters.",
      "Mind the shelves. Everything in this room is older than both of us together. What do you need?",
      {
          {1, "What do you keep here?",
           "Ledgers, letters, charters and maps. Anything written down on this coast ends here sooner or later."},
          {2, "Who sends you letters?", "Everyone and no one. Most arrive after their writers are long gone."},
          {3, "What is the oldest charter?",
           "The founding charter of Lanternport, signed in lamp soot because ink was scarce that year."},
          {4, "Can I see it?",
           "You can see a copy. The original does not leave its box, and the box does not leave this room."},
          {5, "Tell me about the ledgers.",
           "Oil, grain, wages and debts. Dull to read, but they tell the truth when stories do not."},
          {6, "What truth?", "That the city was nearly bankrupt twice, and that the chronicle mentions neither time."},
          {7, "Does the chronicler know?",
           "He knows. He says a chronicle is not a ledger. I say a ledger is not a lie."},
          {8, "Tell me about the maps.",
           "Most are wrong, some are dangerous, a few are beautiful. I keep all of them."},
          {9, "Why keep wrong maps?", "Because they show what people believed. That is a kind of map too."},
          {10, "Do you have a map of the marshes?",
           "Three, and they disagree about where the river runs. Ask a surveyor which one to trust."},
          {11, "Who visits the archive?",
           "Scholars, heirs hunting for inheritances, and the occasional thief who thinks paper is worth gold."},
          {12, "Is it?", "To the right buyer. That is why the wardens sleep by the door."},
          {13, "What do the wardens guard?",
           "The deeds. Whoever holds the deeds holds the harbour, at least on paper."},
          {14, "Who owns the harbour?",
           "On paper, a family that died out a century ago. In practice, whoever pays the watch."},
          {15, "Is there a catalogue?", "There is. It fills its own shelf, and I am its fourth edition."},
          {16, "How did you become archivist?", "I came to return a borrowed book and stayed to reshelve the others."},
          {17, "What is your favourite document?",
           "A child's letter asking the lamp-keepers to leave one lamp burning for the fish."},
          {18, "Did they?", "They did. There is still a small lamp on the south pier that nobody is allowed to trim."},
          {23, "Can I leave something with the archive?",
           "Anything written. Sign it and date it, and it will outlast you."},
          {24, "What should I read first?",
           "The harbour regulations. Everyone laughs, and then everyone wishes they had."},
          {25, "Do you need help?", "Always. Bring me any old paper you find on your travels, however torn."},
          {26, "Thank you for your time.",
           "Time is the one thing this room has plenty of. Come back when you have questions."},
      });

  // The longest conversation: 38 rows numbered without a gap, so a new question can take 39 and
  // leave the present IDs alone. Each answer carries all 38 choices. Its facts recur in other
  // scripts and should stay in agreement: the ore near the bramble flats in topic 12 with the
  // miner, the brigands on the silt banks in topic 26 with the gate sentry, and the door under
  // Glasswater in topic 20 with the keeper of the undercroft.
  s["550/district/8/fixed/3"] = script(
      "Written for the local content set: a retired surveyor who has walked every road of the coast.",
      "Another traveller with clean boots. Sit down and I will tell you where they will get dirty.",
      {
          {1, "Who are you?", "A surveyor, retired. Forty years of measuring roads that the sea kept moving."},
          {2, "What does a surveyor do?",
           "Walks, counts, writes it down, and is told afterwards that the numbers are wrong."},
          {3, "Where should I go first?",
           "The proving fields. Nobody should walk the marshes before they can hold a blade."},
          {4, "Tell me about the proving fields.",
           "Flat, open and fenced. The prey there is slow, which is the kindest thing I can say about it."},
          {5, "What prey?", "Young stalkers, mostly. They bite, but they learn to fear a steady hand."},
          {6, "Tell me about Lanternport.",
           "The city is built on three hills and a lot of optimism. The lower streets flood twice a year."},
          {7, "Where are the shops?",
           "Near the harbour and in the market halls. The halls have doors that do not open for everyone."},
          {8, "Why not?", "Each hall belongs to a banner, and banners are particular about their customers."},
          {9, "Tell me about the outskirts.",
           "Marsh to the west, bramble flats to the north, silt banks along the river."},
          {10, "What lives on the bramble flats?",
           "Stalkers, and an old one that never leaves its hollow. Leave it be unless you want a story."},
          {11, "And the silt banks?", "Crawlers. They sleep under the mud and wake up hungry. Watch where you step."},
          {12, "Is there ore out there?",
           "Veins of glimmer ore near the flats. They shine at dusk, so you will not miss them."},
          {13, "Can I mine it?", "You can pick what lies loose. Leave the rest for the next fool with a pick."},
          {14, "Tell me about the heights.",
           "Cinder Heights, east of the city. Hot stone, thin air and a teleporter nobody trusts."},
          {15, "Why not trust it?", "It works. That is the suspicious part. Nothing else up there does."},
          {16, "Tell me about the saltmarsh.",
           "The flats where the old passage begins. Step into it and you will come out on the heights."},
          {17, "Is the passage safe?", "As safe as walking through a wall can be. Close your eyes if it helps."},
          {18, "Tell me about Glasswater Reach.",
           "A still lake, a hill and a cliff. I measured that cliff eleven times and got eleven answers."},
          {19, "Why?",
           "Because the ground there is odd. Water sits where it should not and stone floats where it should sink."},
          {20, "What is under Glasswater?",
           "An old door that leads somewhere nobody agrees on. The archive people call it the undercroft."},
          {21, "Have you been there?", "Once. I came back with wet boots and no measurements, which is a first."},
          {22, "Tell me about the fogs.",
           "They roll in at dusk from the sea. Keep a light with you and follow the lamp posts."},
          {23, "What about the toads?",
           "Mire toads. Harmless, loud and everywhere. Some people eat them. I do not recommend it."},
          {24, "What about the herons?",
           "Reed herons stand in the shallows and judge everyone who passes. Nobody hunts them."},
          {25, "Who are the brigands?",
           "Marsh brigands. Deserters and debtors who took to the reeds. They fight dirty and run fast."},
          {26, "Where do they camp?",
           "Along the silt banks, where the watch does not like to go. Go in company if you go."},
          {27, "How do I read a map?",
           "North is up, water is blue, and anything the mapmaker did not understand is a dragon."},
          {28, "Are there dragons?", "Not that I have measured. I have measured a lot of mud."},
          {29, "What is the best road?",
           "The one the lamp posts follow. The short cuts are short because nobody survives them to complain."},
          {30, "How far is it to the heights?",
           "Half a day on foot from the eastern gate, less if you run, more if you stop to argue."},
          {31, "Do you miss the work?", "My feet do not. My head does. I still count steps when I walk to the well."},
          {32, "What was your hardest survey?", "The silt banks. The river moved twice while I was measuring it."},
          {33, "What was your best survey?", "The proving fields. Flat, dry and nobody shot at me."},
          {34, "Do you have advice for fighting?",
           "Keep your weapon at your level. A blade too fine for your hand will not serve you."},
          {35, "Do you have advice for trading?",
           "Sell in the city, buy in the halls, and never pay the first price a vendor names."},
          {36, "Do you have advice for travelling?",
           "Carry water, carry a light, and tell someone where you are going."},
          {37, "Can I tell you where I am going?",
           "You can. I will write it down and forget it, like a proper official."},
          {38, "Thank you.", "Go on, then. Come back with muddy boots and a story worth the mud."},
      });

  // Number 13 is not used, so the 24 rows end at 25, and a request for topic-13 gets an empty
  // Dialogue. Topic 25 is worded as a goodbye but is not row 0, so it is handled like any other
  // question and its reply keeps the choices. The harbour quartermaster of topic 12 appears again
  // in the informant's first rumour.
  s["545/district/1/fixed/8"] = script(
      "Written for the local content set: a tinkerer who keeps the city's old machines running.",
      "Careful, that bench is hot. If you have come about a machine, put it down gently.",
      {
          {1, "What are you working on?", "A lamp regulator from the south pier. It is older than the pier."},
          {2, "What does it do?",
           "It trims the wick when the wind rises. When it works, nobody notices. When it fails, everybody does."},
          {3, "Who made these machines?",
           "Builders who left no names and fewer drawings. I learn their work by taking it apart."},
          {4, "Is that not dangerous?", "Only the first time. After that you know where the springs are."},
          {5, "Can you repair my gear?", "I repair machines, not clothes. Try the market halls for armour."},
          {6, "What about weapons?", "Weapons are machines with bad manners. I fix them when the owner is polite."},
          {7, "Tell me about the teleporter on the heights.",
           "A marvel. It moves a person from one place to another and leaves the smell of burnt copper."},
          {8, "How does it work?",
           "Nobody knows. I have opened its panel three times and closed it again faster each time."},
          {9, "Tell me about the city doors.",
           "The market halls use old shuttle doors. Step in and you are inside a room that is somewhere else."},
          {10, "Somewhere else?",
           "The halls are bigger on the inside than the buildings are on the outside. Do not think about it."},
          {11, "What tools do you use?",
           "A spanner, a lens, a lot of patience and one hammer for when patience runs out."},
          {12, "Do you sell anything?", "Not here. The quartermaster at the harbour sells what I do not need."},
          {14, "Tell me about automatons.",
           "Little helpers that engineers build from shells. They follow orders and never complain about the pay."},
          {15, "Can I build one?",
           "With the right training and a robot shell, yes. Start small. They tend to walk into walls."},
          {16, "What is a robot shell?",
           "A frame with a spark inside. The spark is the hard part, and I will not tell you how it is made."},
          {17, "Why not?", "Because I do not know either. I buy them, like everybody else."},
          {18, "What about the skiffs?",
           "Harbour skiffs. One of the few machines that still leaves the city. Mind the hull when you board."},
          {19, "And the kites?", "Kite frames lift a rider over the heights. I have seen it done. I have not done it."},
          {20, "Are you afraid of heights?", "I am afraid of landings. Heights are fine."},
          {21, "What is your favourite machine?",
           "The clock in the cloister tower. It has been right twice a day for a very long time."},
          {22, "Can I help?", "Bring me springs, gears and anything that ticks. I will pay in advice."},
          {23, "Only in advice?", "Advice is what keeps the lights on in this city. Literally, in my case."},
          {24, "Where do I find springs?", "In broken things. The outskirts are full of broken things."},
          {25, "Goodbye, tinkerer.", "Mind the door on your way out. It sticks, and I have not had time to fix it."},
      });

  // The first script here with a row 0, which script() turns into the farewell ID. Topics 1 to 6
  // each answer with seven choices, the farewell among them; choosing the farewell returns its
  // reply and an empty list. The row stands last so that leaving is listed after the questions.
  // Topic 1 relies on the harbour masters having left, as the chronicler tells in topic 5.
  s["600/district/7/fixed/8"] = script(
      "Written for the local content set: a ferryman waiting for the tide.",
      "The tide is out and so is my boat. We have time to talk, if you like.",
      {
          {1, "Where does your ferry go?",
           "Across the bay and back. It used to go further, before the harbour masters left."},
          {2, "When does the tide turn?", "When it pleases. I have stopped guessing and started waiting."},
          {3, "What is across the bay?", "Salt flats and an old passage. The flats are quiet, the passage is not."},
          {4, "Is the passage dangerous?",
           "It takes you somewhere else in one step. Whether that is dangerous depends on where you wanted to go."},
          {5, "How long have you been a ferryman?", "Since my father was one. The boat is older than both of us."},
          {6, "Can I ride with you?", "When the tide is in. Bring a coin and do not lean over the side."},
          {0, "I must go. Farewell.", "Fair winds, traveller. Keep to the lamps when the fog comes in."},
      });

  // Seven questions and a farewell. Asking topic-3, for example, returns where the plants grow
  // together with all eight choices. The farewell would be found at any position in the list; its
  // place at the end matters for the order of the choices alone. The sleeping crawlers of topic 4
  // are also mentioned by the chronicler and the surveyor.
  s["610/district/11/fixed/1"] =
      script("Written for the local content set: a herbalist who gathers marsh plants.",
             "Mind the baskets, they are full of things that sting. Are you hurt, or just curious?",
             {
                 {1, "What do you gather?",
                  "Reed root, bramble bark and saltleaf. Each one cures something and poisons something else."},
                 {2, "Which cures what?",
                  "Reed root for fever, bramble bark for wounds, saltleaf for sorrow, though only a little."},
                 {3, "Where do they grow?", "On the edges of the marsh, where the water is neither fresh nor salt."},
                 {4, "Is it safe there?", "Safe enough if you know where the crawlers sleep. I do. You do not, yet."},
                 {5, "Can you heal me?", "I can bind a wound. For anything worse, find a clinic in the city."},
                 {6, "Do you sell your herbs?",
                  "To the clinics. They pay poorly and complain often, so we understand each other."},
                 {7, "How did you learn all this?",
                  "From my grandmother, who learned it from hers. None of us could ever write it down properly."},
                 {0, "Thank you. Goodbye.", "Walk carefully and wash your hands before you eat."},
             });

  // Shares the leading 550 with the surveyor's group, but the rest of the ID differs, so the two
  // scripts do not meet. Without a row 0 none of the five topics returns an empty list of choices.
  // Topic 3 places the brigands on the silt banks, in agreement with the surveyor's topic 26.
  s["550/district/2/fixed/9"] = script(
      "Written for the local content set: a gate sentry of the outskirts.",
      "Halt. State your business, and be quick about it. The fog is coming in.",
      {
          {1, "I am just passing through.", "Everybody is. Keep to the road and do not feed the toads."},
          {2, "What is beyond this gate?", "The outskirts. Marsh, brambles and things that think you are dinner."},
          {3, "Are there brigands about?",
           "There always are. They keep to the silt banks. If you see smoke, walk the other way."},
          {4, "Can I pass at night?", "You can. Whether you come back is your own affair."},
          {5, "How long is your watch?", "Until the next sentry arrives. He is late. He is always late."},
      });

  // Seven questions and a farewell, eight choices in all. The seven keepers of topics 1 and 2 are
  // the seven lamp-keepers of the chronicler's topic 2, so the number has to change in both
  // scripts or in neither. Topic 4 asks "Why not indoors?" and refers to the reply of topic 3, yet
  // it can be chosen first, because the choices do not depend on what was asked before.
  s["565/district/13/fixed/0"] = script(
      "Written for the local content set: a street musician who collects the songs of the coast.",
      "A listener! Come closer, I have a new verse and no one to try it on.",
      {
          {1, "What are you playing?", "The Ballad of the Seven Keepers. It has forty verses. I know thirty-one."},
          {2, "What happened in the ballad?",
           "Seven keepers stayed when everyone fled, and the lamps never went out. It ends well, which is rare."},
          {3, "Do you know other songs?",
           "Harbour songs, marsh songs and one song about a toad that I am not allowed to sing indoors."},
          {4, "Why not indoors?", "The last innkeeper said it made the soup go sour. He was not wrong."},
          {5, "Where do you learn songs?",
           "From sailors, mostly. They sing when they are happy and louder when they are not."},
          {6, "Can you teach me one?",
           "A short one: the fog comes in, the lamps go on, the watch goes round, and then it's dawn."},
          {7, "That is a short song.", "The long ones cost a coin. Art is free, but musicians eat."},
          {0, "I should go. Goodbye.", "Go well, and hum something on the road. The fog likes company."},
      });

  // Again seven questions and a farewell. Topic 1 puts the original maps in the cloister archive,
  // which fits the archivist, who keeps maps and lets visitors see copies of the oldest charter.
  // The moving ground of Glasswater Reach in topic 5 repeats the surveyor's account of a cliff
  // with eleven different measurements.
  s["560/district/18/fixed/4"] = script(
      "Written for the local content set: a cartographer copying maps for travellers.",
      "Do not touch the wet ink. Are you buying a map, or selling one?",
      {
          {1, "What maps do you make?",
           "Copies of the city and the outskirts. The originals are in the cloister archive."},
          {2, "Are your maps accurate?", "More accurate than the originals. I walk every street before I draw it."},
          {3, "Which map do I need?",
           "If you are new, the city map. If you are brave, the outskirts. If you are foolish, neither."},
          {4, "How much is a map?", "Less than getting lost. I leave the exact price to the market halls."},
          {5, "What is the hardest place to map?",
           "Glasswater Reach. The water moves, the hill moves, and the cliff argues with both."},
          {6, "Do you map the undercroft?", "Nobody maps the undercroft. The rooms change their minds."},
          {7, "Can I bring you sketches?", "Please do. Mark the lamp posts and the fords, and I will do the rest."},
          {0, "Thank you, I will be going.", "Take the north road. It is the only one I am sure of."},
      });

  // Five questions and a farewell, so six choices. The leading 610 is shared with the herbalist's
  // group, and again the full ID tells them apart. "Tell me another." is topic 3 and always gives
  // the same rumour, since a reply is fixed by its topic and not by how many rumours were heard.
  // The old stalker in it is the one that the surveyor mentions in topic 10.
  s["610/district/1/fixed/46"] = script(
      "Written for the local content set: an informant who trades rumours for coins.",
      "Psst. You look like someone who wants to know things. Everything has a price, but talk is cheap.",
      {
          {1, "What do you know?", "Everything that people say when they think nobody is listening."},
          {2, "Tell me a rumour.", "The quartermaster at the harbour waters his oil. Do not tell him I said so."},
          {3, "Tell me another.", "The old stalker on the bramble flats has a name, and the wardens know it."},
          {4, "Are the rumours true?", "Some. The true ones cost more, but I cannot tell you which those are."},
          {5, "Who do you work for?", "Whoever pays. Today, nobody. Tomorrow, perhaps you."},
          {0, "I have heard enough. Goodbye.", "You never heard anything from me. Remember that."},
      });

  // Numbering starts at 2, so topic-1 is unknown here and gives an empty Dialogue. IDs have a
  // meaning within one script alone: topic-2 asks about the veins here and about the founders in
  // the chronicler's script. A topic must therefore be looked up in the script of the group it was
  // offered by. Topic 6 gives the same advice as the surveyor's topic 13, to take what lies loose.
  s["595/district/8/fixed/0"] = script(
      "Written for the local content set: a miner resting after a shift at the ore veins.",
      "Ugh, my back. If you are here for ore, the veins are picked clean for today.",
      {
          {2, "Where are the veins?", "North of the city, on the bramble flats. Look for the glimmer at dusk."},
          {3, "Is mining hard work?", "The digging is easy. Carrying it back past the stalkers is the hard part."},
          {4, "What is glimmer ore used for?", "Lamp mirrors, mostly. It throws light twice as far as polished brass."},
          {5, "Do the veins run out?", "They grow back, slowly. Nobody knows how, and the miners prefer not to ask."},
          {6, "Any advice for a new miner?", "Take only what lies loose, and take it before dark."},
      });

  // Two rows, numbered 2 and 3, and no farewell. The greeting comes with both questions, and so
  // does each reply, so the player can ask the same one again and gets the same answer.
  s["685/district/5/fixed/0"] =
      script("Written for the local content set: a hermit who left the city for silence.",
             "You are standing in my silence. Say what you must and then let it grow back.",
             {
                 {2, "Why do you live here alone?",
                  "The city talks too much. Here, only the wind talks, and it never expects an answer."},
                 {3, "Do you ever go back?", "Once a year, for lamp oil and to remind myself why I left."},
             });

  // Four rows, 2 to 5, without a farewell. "Whose tracks?" in topic 4 picks up the fresh tracks of
  // topic 3, though both are on offer from the start. An edit to the reply of topic 3 should keep
  // the tracks, or the next question refers to nothing.
  s["1941/district/0/fixed/179"] = script(
      "Written for the local content set: a scout reporting on the roads beyond the heights.",
      "Quickly now, I have a report to deliver and two more roads to walk before dark.",
      {
          {2, "What are you scouting?",
           "The roads east of the heights. Rockfalls, washed-out bridges, and who is camping where."},
          {3, "What did you find?", "A new rockfall on the upper road and fresh tracks near the old passage."},
          {4, "Whose tracks?", "Too big for toads, too small for stalkers. I did not stay to find out."},
          {5, "Can I help scout?", "Walk the lower road and tell the watch what you see. They pay for useful reports."},
      });

  // One row is enough for a conversation: the greeting offers topic-1, and its reply offers
  // topic-1 again, because the single choice is added before the reply is set.
  s["1833/district/0/fixed/0"] =
      script("Written for the local content set: a gatekeeper who greets every arrival.",
             "Welcome, traveller. The gate is open and the road is yours.",
             {
                 {1, "Where does this road lead?",
                  "Back to the city, if you follow the lamps, and anywhere else if you do not."},
             });

  // Four rows numbered 3 to 6, so topic-1 and topic-2 find nothing here. The way out in topic 5,
  // by the door under the reach, has to match the surveyor's topic 20, which places an old door
  // under Glasswater, and the cartographer, who calls the undercroft a place nobody maps.
  s["125/district/0/fixed/218"] = script(
      "Written for the local content set: the keeper of the undercroft archive below Glasswater Reach.",
      "Few find their way down here. Fewer find their way back up. Which kind are you?",
      {
          {3, "What is this place?", "The undercroft archive. What the cloister would rather forget is kept here."},
          {4, "Why keep it at all?",
           "Forgetting is not the same as never knowing. Someone has to remember on purpose."},
          {5, "How do I leave?", "The way you came: through the annex and the door under the reach."},
          {6, "Can I come back?", "The door remembers those who leave politely. Be polite."},
      });

  // One question and no farewell, as with the gatekeeper. Its ID starts with 566 while the
  // musician's starts with 565, so the two keys are easy to confuse when editing.
  s["566/district/1/fixed/5"] =
      script("Written for the local content set: a lonely sentry at a forgotten post.",
             "Oh! A visitor. Nobody has come this way since the last change of the watch.",
             {
                 {1, "When is your relief due?", "Any day now, I am told. I have been told that for quite some time."},
             });

  return s;
}

}  // namespace

const std::map<std::string, NPCScript, std::less<>>& NPCScripts() {
  // Built on the first call and kept until the program ends; the language makes this
  // initialisation happen once even if several threads arrive together. Later calls return the
  // same map, and since it is const, its entries do not move or change.
  static const std::map<std::string, NPCScript, std::less<>> scripts = buildScripts();
  return scripts;
}

// Returns null for a group without a script, which callers must test before using the result. A
// non-null pointer refers into the shared map and stays valid for the rest of the run, so it must
// not be deleted.
const NPCScript* npcScript(std::string_view groupID) {
  const auto& scripts = NPCScripts();
  // std::less<> lets the map compare a string_view with its string keys directly, so no temporary
  // std::string is built. The match is exact: "550/district/2/fixed/9" finds the gate sentry,
  // while a shortened ID finds nothing.
  auto it = scripts.find(groupID);
  return it == scripts.end() ? nullptr : &it->second;
}

}  // namespace qv
